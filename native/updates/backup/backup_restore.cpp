#include "updates/backup/backup_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/backup/backup_verify.h"
#include "updates/backup/folder_restore.h"
#include "updates/mount_points.h"
#include "updates/path_walk.h"
#include "updates/pointer_checks.h"
#include "updates/backup/profile_backup.h"
#include "updates/backup/profile_backup_fs.h"
#include "updates/release_verify.h"
#include "updates/storage.h"
#include "updates/tree_removal.h"

namespace mb::updates {
namespace {

UpdateError invalid(std::string message) { return UpdateError::invalid_metadata(std::move(message)); }
UpdateError io_error() { return UpdateError::io(last_os_error()); }

// The folder `name` of `parent`, made when missing, opened and checked on
// the profile's mount; none when a mount point is there (named). `made`
// tells whether the rollback made it.
Result<std::optional<Fd>, UpdateError> restored_folder(ProfileFolder const& parent, std::string const& name,
                                                       MountsLeftAlone& left_alone, bool* made = nullptr) {
  // One that is there already is a folder above a nested entry.
  bool const new_folder = ::mkdirat(parent.fd, name.c_str(), kRestoredFolderMode) == 0;
  if (!new_folder && errno != EEXIST) return unexpected(io_error());
  if (made != nullptr) *made = new_folder;
  auto folder = open_on_mount(parent.fd, name, O_RDONLY | O_DIRECTORY, parent.mount);
  if (!folder) return unexpected(UpdateError::io(folder.error()));
  if (!*folder) left_alone.add(join_path(parent.path, name));
  return std::move(*folder);
}

// What the trial left where the profile holds an entry, or one of the
// folders above a nested entry, goes first: the backup holds the user's
// files. A link is unlinked, never followed; so is a special file, and a
// file where a folder above an entry belongs. A folder above an entry that
// the trial made read-only is opened up, else nothing could be put back in.
// A folder or file at the entry itself is left to the clearing.
Result<void, UpdateError> remove_trial_leftover(std::string const& data_dir, std::string_view entry) {
  auto const names = path_names(entry);
  std::string path = data_dir;
  for (std::size_t i = 0; i < names.size(); ++i) {
    path = join_path(path, names[i]);
    bool const above_entry = i + 1 < names.size();
    auto status = status_if_present(path);
    if (!status) return unexpected(std::move(status).error());
    if (!*status) return {};
    auto const mode = (*status)->st_mode;
    if (S_ISDIR(mode)) {
      if (!above_entry) return {};
      auto folder = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!folder) return unexpected(UpdateError::io(folder.error()));
      MB_TRY(open_up_folder(folder->get()));
      continue;
    }
    if (S_ISREG(mode) && !above_entry) return {};
    if (::unlink(path.c_str()) != 0) return unexpected(UpdateError::io(last_os_error()));
    return {};
  }
  return {};
}

// The mount points the backup met: what they hid is not in it.
Result<void, UpdateError> keep_recorded_mount_points(std::string const& data_dir, std::string const& backup_folder,
                                                     MountsLeftAlone& left_alone) {
  auto reader = open_catalogue_read_only(join_path(backup_folder, kCatalogueFile), CatalogueReadPurpose::restore);
  if (!reader) return unexpected(std::move(reader).error());
  auto paths = reader->mount_point_paths();
  if (!paths) return unexpected(std::move(paths).error());
  for (auto const& path : *paths) left_alone.keep(join_path(data_dir, path));
  return reader->close();
}

// The recorded mount point at an entry or at a folder above it, if any.
std::optional<std::string> recorded_mount_at_or_above(std::string const& data_dir, std::string_view entry,
                                                      MountsLeftAlone const& left_alone) {
  if (!left_alone.keeps_any()) return std::nullopt;
  std::string path = data_dir;
  for (auto const name : path_names(entry)) {
    path = join_path(path, name);
    if (left_alone.kept(path)) return path;
  }
  return std::nullopt;
}

// Every folder from "/" down to `parent` is a real folder; false when one
// is missing (nothing can exist below it).
Result<bool, UpdateError> real_ancestors(std::string const& parent) {
  auto absolute = absolute_path(parent);
  if (!absolute) return unexpected(std::move(absolute).error());
  for (auto const& prefix : absolute_prefixes(*absolute)) {
    auto status = status_if_present(prefix);
    if (!status) return unexpected(std::move(status).error());
    if (!*status) return false;
    if (!S_ISDIR((*status)->st_mode)) {
      return unexpected(invalid("profile ancestor is not a real directory: " + prefix));
    }
  }
  return true;
}

enum class Cleared { nothing_there, removed, left_alone, emptied_left_alone, folder_kept };

// Removes whatever `parent` holds at `name` but mount points, asked and
// acted on through descriptors of `parent` and of what it opened. With
// `keep_folder` a folder there is handed back open instead, so that the
// restore clears and fills the very folder it checked.
Result<Cleared, UpdateError> clear_entry_at(ProfileFolder const& parent, std::string const& name, bool keep_folder,
                                            MountsLeftAlone& left_alone, std::optional<Fd>& kept) {
  auto const path = join_path(parent.path, name);
  auto item = mounted_item_at(parent.fd, name.c_str());
  if (!item) {
    if (item.error().code == ENOENT) return Cleared::nothing_there;
    return unexpected(UpdateError::io(item.error()));
  }
  if (item->mount != parent.mount) {
    left_alone.add(path);
    return Cleared::left_alone;
  }
  struct stat status {};
  if (::fstatat(parent.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Cleared::nothing_there;
    return unexpected(io_error());
  }
  if (S_ISREG(status.st_mode)) {
    if (::unlinkat(parent.fd, name.c_str(), 0) == 0 || errno == ENOENT) return Cleared::removed;
    if (errno != EBUSY) return unexpected(io_error());
    left_alone.add(path);  // a file mounted over it since it was asked
    return Cleared::left_alone;
  }
  if (S_ISLNK(status.st_mode)) return unexpected(invalid("refusing profile reparse point"));
  if (!S_ISDIR(status.st_mode)) return unexpected(invalid("refusing special profile file"));
  auto folder = open_on_mount(parent.fd, name, O_RDONLY | O_DIRECTORY, parent.mount);
  if (!folder) return unexpected(UpdateError::io(folder.error()));
  if (!*folder) {
    left_alone.add(path);
    return Cleared::left_alone;
  }
  if (keep_folder) {
    kept = std::move(*folder);
    return Cleared::folder_kept;
  }
  auto emptied = remove_folder_contents((*folder)->get(), path, parent.mount, left_alone);
  if (!emptied) return unexpected(std::move(emptied).error());
  if (!*emptied) return Cleared::emptied_left_alone;  // it stays for a mount point below it
  folder->reset();
  if (::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0) return Cleared::removed;
  if (errno != EBUSY) return unexpected(io_error());
  left_alone.add(path);  // mounted on since it was opened: it stays, emptied
  return Cleared::emptied_left_alone;
}

// Puts one entry back as the backup recorded it. The folders above a
// nested entry are reached from the open profile folder one at a time.
// Sets `incomplete` when a recorded item could not be put back where the
// rollback had cleared or made its place.
Result<void, UpdateError> restore_entry(ProfileFolder const& root, std::string_view entry_name,
                                        std::optional<SnapshotEntry> const& entry, std::string const& backup_folder,
                                        ProfileSnapshot const& snapshot, bool packed, MountsLeftAlone& left_alone,
                                        bool& incomplete) {
  auto const names = path_names(entry_name);
  auto const target = join_path(root.path, entry_name);
  auto const parent_path = parent_folder(target);
  auto ancestors = real_ancestors(parent_path);
  if (!ancestors) return unexpected(std::move(ancestors).error());
  if (!*ancestors && !entry) return {};
  std::vector<Fd> held;  // the folders above a nested entry
  int parent_fd = root.fd;
  std::string path = root.path;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    std::string const part(names[i]);
    std::optional<Fd> next;
    if (entry) {
      bool made = false;
      auto opened = restored_folder({parent_fd, path, root.mount}, part, left_alone, &made);
      if (!opened) return unexpected(std::move(opened).error());
      if (!*opened && made) incomplete = true;
      next = std::move(*opened);
    } else {
      auto opened = open_on_mount(parent_fd, part, O_RDONLY | O_DIRECTORY, root.mount);
      if (!opened) {
        if (opened.error().code == ENOENT) return {};
        return unexpected(UpdateError::io(opened.error()));
      }
      if (!*opened) left_alone.add(join_path(path, part));
      next = std::move(*opened);
    }
    if (!next) return {};
    path = join_path(path, part);
    held.push_back(std::move(*next));
    parent_fd = held.back().get();
  }
  ProfileFolder const parent{parent_fd, parent_path, root.mount};
  std::string const leaf(names.back());
  bool const folder_entry = entry && !std::holds_alternative<FileSnapshot>(*entry);
  std::optional<Fd> kept;
  auto cleared = clear_entry_at(parent, leaf, folder_entry, left_alone, kept);
  if (!cleared) return unexpected(std::move(cleared).error());
  if (!entry || *cleared == Cleared::left_alone) return {};
  if (*cleared == Cleared::emptied_left_alone) {
    incomplete = true;
    return {};
  }
  auto const source = join_path(backup_folder, entry_name);
  if (!folder_entry) {
    auto created = restore_backup_file(source, parent.fd, leaf);
    if (!created) return unexpected(std::move(created).error());
    if (!*created) {
      // Made since it was cleared, or a mount came on it: it stays.
      left_alone.add(target);
      incomplete = true;
    }
    return {};
  }
  if (!kept) {
    bool made = false;
    auto opened = restored_folder(parent, leaf, left_alone, &made);
    if (!opened) return unexpected(std::move(opened).error());
    if (!*opened) {
      if (made) incomplete = true;
      return {};
    }
    kept = std::move(*opened);
  }
  bool const with_packed = packed && std::holds_alternative<IndexedDirectorySnapshot>(*entry);
  auto complete = restore_folder_entry(parent, leaf, kept->get(), source, backup_folder, std::string(entry_name),
                                       with_packed, snapshot, left_alone);
  if (!complete) return unexpected(std::move(complete).error());
  if (!*complete) incomplete = true;
  return {};
}

}  // namespace

Result<void, UpdateError> rollback_trial(UpdateRuntime const& runtime, TrialPointer const& trial) {
  MB_TRY(check_trial_pointer(runtime, trial));
  auto const backup_folder = join_path(join_path(runtime.storage_root, kBackupsDir), trial.backup);
  if (auto first = verify_profile_backup(backup_folder); !first) return unexpected(std::move(first).error());
  if (trial.previous) {
    auto const previous_root = join_path(join_path(runtime.storage_root, kReleasesDir), trial.previous->directory);
    MB_TRY(verify_release_directory(previous_root, trial.previous->manifest.payload.files));
  }
  auto snapshot = verify_profile_backup(backup_folder);
  if (!snapshot) return unexpected(std::move(snapshot).error());

  bool const packed = snapshot->catalog && snapshot->catalog->version >= kPackedCatalogueVersion;
  MountsLeftAlone left_alone;
  if (snapshot->catalog && snapshot->catalog->version >= kCatalogueVersion) {
    MB_TRY(keep_recorded_mount_points(runtime.data_dir, backup_folder, left_alone));
  }
  // Every entry is reached from this descriptor: its mount is the profile's,
  // and anything on another is a mount point.
  auto root = open_file(runtime.data_dir, O_RDONLY | O_DIRECTORY);
  if (!root) return unexpected(UpdateError::io(root.error()));
  auto mount = mount_id_at(root->get(), "", AT_EMPTY_PATH);
  if (!mount) return unexpected(std::move(mount).error());
  ProfileFolder const profile{root->get(), runtime.data_dir, *mount};
  bool incomplete = false;
  for (auto const name : kProfileEntries) {
    auto const found = snapshot->entries.find(std::string(name));
    if (found == snapshot->entries.end()) continue;  // an older backup does not cover it
    if (auto const recorded = recorded_mount_at_or_above(runtime.data_dir, name, left_alone)) {
      left_alone.add(*recorded);
      continue;
    }
    MB_TRY(remove_trial_leftover(runtime.data_dir, name));
    MB_TRY(restore_entry(profile, name, found->second, backup_folder, *snapshot, packed, left_alone, incomplete));
  }

  MB_TRY(remove_metadata_file(join_path(runtime.storage_root, kPendingPointerFile)));
  auto const active = join_path(runtime.storage_root, kActivePointerFile);
  if (trial.previous) {
    MB_TRY(write_active_pointer(active, *trial.previous));
  } else {
    MB_TRY(remove_metadata_file(active));
  }
  // What could not be put back is still in the backup: the trial stays, and
  // the next start runs the rollback again.
  if (incomplete) return {};
  MB_TRY(remove_metadata_file(join_path(runtime.storage_root, kTrialPointerFile)));
  return remove_profile_backup(backup_folder);
}

}  // namespace mb::updates
