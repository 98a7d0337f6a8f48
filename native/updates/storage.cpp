/*
 * Builds the folder tree that update operations write to, and offers the lock, path checks and
 * deletions they share. ensure_update_storage comes before take_writer_lock, which creates its
 * file but not the folder holding it. The functions here do not test whether the lock is held, so
 * a caller has to keep the WriterLock alive for as long as it changes the tree. Both removal
 * functions look the entry up first and refuse one of the wrong type.
 */
#include "updates/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/uuid.h"
#include "updates/path_walk.h"
#include "updates/tree_removal.h"

namespace mb::updates {

namespace {

// Accepts EEXIST because another process may create the same folder between the caller's lookup
// and this mkdir. The second lookup then proves that a directory is there, so a file put in its
// place fails with changed_message.
Result<void, UpdateError> make_folder_checked(std::string const& path, char const* changed_message) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return unexpected(UpdateError::io(last_os_error()));
  auto again = link_status(path);
  if (!again) return unexpected(UpdateError::io(again.error()));
  if (!S_ISDIR(again->st_mode)) return unexpected(UpdateError::invalid_metadata(changed_message));
  return {};
}

}  // namespace

Result<void, UpdateError> ensure_storage_dir(std::string const& path) {
  auto status = link_status(path);
  if (status) {
    if (S_ISDIR(status->st_mode)) return {};
    return unexpected(UpdateError::invalid_metadata("update storage path is not a real directory: " + path));
  }
  // Only a missing entry leads to creation; after another error nothing is known about the path.
  if (status.error().code != ENOENT) return unexpected(UpdateError::io(status.error()));
  return make_folder_checked(path, "update storage path changed during creation");
}

// Can be repeated on a finished tree, since existing folders are accepted. If a step fails, the
// folders made so far stay and the next call carries on from them.
Result<void, UpdateError> ensure_update_storage(UpdateRuntime const& runtime) {
  auto data_dir = absolute_path(runtime.data_dir);
  if (!data_dir) return unexpected(std::move(data_dir).error());
  for (auto const& prefix : absolute_prefixes(*data_dir)) {
    auto status = link_status(prefix);
    if (status) {
      if (S_ISDIR(status->st_mode)) continue;
      return unexpected(UpdateError::invalid_metadata("directory ancestor is not a real directory: " + prefix));
    }
    if (status.error().code != ENOENT) return unexpected(UpdateError::io(status.error()));
    // Makes one level only, so it relies on the round before having proved or made the parent.
    MB_TRY(make_folder_checked(prefix, "directory ancestor changed during creation"));
  }
  MB_TRY(ensure_storage_dir(join_path(*data_dir, "code-updates")));
  // The parent of storage_root must exist by now, because ensure_storage_dir does not create
  // ancestors.
  MB_TRY(ensure_storage_dir(runtime.storage_root));
  for (char const* name : {"staging", "releases", "staged", "backups", "downloads"})
    MB_TRY(ensure_storage_dir(join_path(runtime.storage_root, name)));
  // The mode given to mkdir is reduced by the umask, and an existing folder keeps its old one, so
  // the owner-only mode is set explicitly on each call.
  if (::chmod(runtime.storage_root.c_str(), 0700) != 0) return unexpected(UpdateError::io(last_os_error()));
  return {};
}

// Waits without a time limit until the lock is free. The file stays on disk after the lock is
// released, so its presence does not show that anyone holds it.
Result<WriterLock, UpdateError> take_writer_lock(std::string const& storage_root) {
  auto file = open_file(join_path(storage_root, kWriterLockFile), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!file) return unexpected(UpdateError::io(file.error()));
  auto status = fd_status(file->get());
  if (!status) return unexpected(UpdateError::io(status.error()));
  if (!S_ISREG(status->st_mode)) return unexpected(UpdateError::invalid_metadata("invalid writer lock file"));
  // flock, not fcntl: the lock belongs to this open file, so no other
  // descriptor of this process can drop it by closing.
  while (::flock(file->get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is no failure, so the lock is asked for again.
    if (errno != EINTR) return unexpected(UpdateError::io(last_os_error()));
  }
  return WriterLock(std::move(*file));
}

// Unlike in ensure_update_storage, a missing prefix is an error here.
Result<void, UpdateError> open_metadata_dir(std::string const& folder) {
  auto absolute = absolute_path(folder);
  if (!absolute) return unexpected(std::move(absolute).error());
  for (auto const& prefix : absolute_prefixes(*absolute)) {
    auto status = link_status(prefix);
    if (!status) return unexpected(UpdateError::io(status.error()));
    if (!S_ISDIR(status->st_mode))
      return unexpected(UpdateError::invalid_metadata("metadata ancestor is not a real directory: " + prefix));
  }
  return {};
}

// Needed after a file is created, renamed or removed when the change must survive a power loss,
// because syncing the file itself need not flush its folder entry.
Result<void, UpdateError> sync_directory(std::string const& folder) {
  if (auto flushed = flush_directory(folder); !flushed) return unexpected(UpdateError::io(flushed.error()));
  return {};
}

// Works on the text alone. Trailing slashes are skipped, then the last name is cut off with the
// slashes before it: /a/b// gives /a, /x gives / and x gives "." for the working directory.
Result<std::string, UpdateError> metadata_parent(std::string const& path) {
  auto end = path.find_last_not_of('/');
  // Reached for an empty path and for one made only of slashes.
  if (end == std::string::npos) return unexpected(UpdateError::invalid_metadata("metadata has no parent"));
  auto const slash = path.rfind('/', end);
  auto const name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1,
                                                   slash == std::string::npos ? end + 1 : end - slash);
  // Cutting off the text would give a wrong parent here: a/.. would become a, which is not the
  // folder above it.
  if (name == "." || name == "..") return unexpected(UpdateError::invalid_metadata("metadata has no parent"));
  if (slash == std::string::npos) return std::string(".");
  // Moves left from the slash over repeated ones, so a//b gives a; finding nothing else means that
  // the parent is the root.
  auto const parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return std::string("/");
  return path.substr(0, parent_end + 1);
}

// A missing file is success, but a missing parent is not, because open_metadata_dir fails first. A
// caller that needs the removal to last through a crash has to pass the parent to sync_directory.
Result<void, UpdateError> remove_metadata_file(std::string const& path) {
  auto parent = metadata_parent(path);
  if (!parent) return unexpected(std::move(parent).error());
  MB_TRY(open_metadata_dir(*parent));
  auto status = link_status(path);
  if (!status) {
    if (status.error().code == ENOENT) return {};
    return unexpected(UpdateError::io(status.error()));
  }
  if (!S_ISREG(status->st_mode)) return unexpected(UpdateError::invalid_metadata("refusing unsafe metadata removal"));
  if (::unlink(path.c_str()) != 0) return unexpected(UpdateError::io(last_os_error()));
  return {};
}

// Success does not prove that the folder is gone: remove_tree also succeeds when it leaves mount
// points and the folders above them in place.
Result<void, UpdateError> remove_profile_backup(std::string const& path) {
  auto status = link_status(path);
  if (!status) {
    if (status.error().code == ENOENT) return {};
    return unexpected(UpdateError::io(status.error()));
  }
  if (!S_ISDIR(status->st_mode)) return unexpected(UpdateError::invalid_metadata("invalid profile backup path"));
  MountsLeftAlone left_alone;
  return remove_tree(path, left_alone);
}

// Keeps the name a single path component, as a slash is not among the allowed characters. The
// explicit ranges do not depend on the locale, and non-ASCII bytes fail them.
Result<void, UpdateError> check_release_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 160 && name != "." && name != "..";
  for (char const c : name) {
    bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (!ok) return unexpected(UpdateError::invalid_metadata("invalid release pointer"));
  return {};
}

bool is_preparing_backup_name(std::string_view version, std::string_view name) {
  // The length test comes first so that the index stays inside name. For version 0.7.2 the
  // character at index 5 must be the hyphen, and the UUID starts at 6.
  if (name.size() <= version.size() || !name.starts_with(version) || name[version.size()] != '-') return false;
  return parse_uuid(name.substr(version.size() + 1)).has_value();
}

// Refuses ".." even where the result would stay inside root, as in a/../b, rather than resolving
// it. With root /r, a/b becomes /r/a/b.
Result<std::string, UpdateError> join_under_root(std::string const& root, std::string_view relative) {
  if (relative.starts_with('/')) return unexpected(UpdateError::unsafe_archive("unsafe path component"));
  // A leading "." component ("./x", ".") is refused; inner ones are dropped.
  if (relative == "." || relative.starts_with("./"))
    return unexpected(UpdateError::unsafe_archive("unsafe path component"));
  std::string joined = root;
  for (auto const name : path_names(relative)) {
    if (name == "..") return unexpected(UpdateError::unsafe_archive("unsafe path component"));
    joined = join_path(joined, name);
  }
  return joined;
}

}  // namespace mb::updates
