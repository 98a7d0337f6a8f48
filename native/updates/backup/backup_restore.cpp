#include "updates/backup/backup_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/backup/backup_create.h"
#include "updates/backup/backup_verify.h"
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

// An open profile folder on the profile's mount, and its path for naming.
struct ProfileFolder {
  int fd;
  std::string const& path;
  std::uint64_t mount;
};

// Reads `fd` from where it stands to its end, hashing what it reads and
// handing each piece to `on_piece`.
template <class OnPiece>
Result<CopiedFile, UpdateError> read_hashing(int fd, OnPiece const& on_piece) {
  Sha256 hasher;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(kCopyChunk);
  while (true) {
    auto got = read_some(fd, buffer.data(), buffer.size());
    if (!got) return unexpected(UpdateError::io(got.error()));
    if (*got == 0) break;
    ByteView const piece(buffer.data(), *got);
    hasher.update(piece);
    total += *got;
    if (auto put = on_piece(piece); !put) return unexpected(std::move(put).error());
  }
  return CopiedFile{total, hex_lower(hasher.finish())};
}

// Writes `write` into a new file `name` of `folder` (mode 0o600) and
// proves it by reading it back through the same descriptor: a mount that
// appears on the path meanwhile never receives it.
template <class Write>
Result<void, UpdateError> create_restored_file(int folder, std::string const& name, Write const& write) {
  auto file = open_file_at(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kRestoredFileMode);
  if (!file) return unexpected(UpdateError::io(file.error()));
  auto written = write(file->get());
  if (!written) return unexpected(std::move(written).error());
  if (auto synced = sync_file(file->get()); !synced) return unexpected(UpdateError::io(synced.error()));
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return unexpected(io_error());
  auto read_back = read_hashing(file->get(), [](ByteView) -> Result<void, UpdateError> { return {}; });
  if (!read_back) return unexpected(std::move(read_back).error());
  if (read_back->bytes != written->bytes || read_back->sha256 != written->sha256) {
    return unexpected(invalid("profile restore copy mismatch"));
  }
  return {};
}

// A copied file of the backup into a new file of the profile folder.
Result<void, UpdateError> restore_one_file(std::string const& source, int folder, std::string const& name) {
  return create_restored_file(folder, name, [&](int output) -> Result<CopiedFile, UpdateError> {
    auto input = open_file(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!input) return unexpected(UpdateError::io(input.error()));
    auto status = fd_status(input->get());
    if (!status) return unexpected(UpdateError::io(status.error()));
    if (!S_ISREG(status->st_mode)) return unexpected(invalid("unsafe or oversized app-owned file"));
    auto copied = read_hashing(input->get(), [&](ByteView piece) -> Result<void, UpdateError> {
      if (auto put = write_all(output, piece); !put) return unexpected(UpdateError::io(put.error()));
      return {};
    });
    if (!copied) return copied;
    auto after = fd_status(input->get());
    if (!after) return unexpected(UpdateError::io(after.error()));
    if (copied->bytes != static_cast<std::uint64_t>(status->st_size) || after->st_size != status->st_size) {
      return unexpected(invalid("app-owned file changed during backup"));
    }
    return copied;
  });
}

// The folder `name` of `parent`, made when missing, opened and checked on
// the profile's mount; none when a mount point is there (named).
Result<std::optional<Fd>, UpdateError> restored_folder(ProfileFolder const& parent, std::string const& name,
                                                       MountsLeftAlone& left_alone) {
  // One that is there already is one the clearing kept because a mount
  // point lies below it, or a folder above a nested entry.
  if (::mkdirat(parent.fd, name.c_str(), kRestoredFolderMode) != 0 && errno != EEXIST) return unexpected(io_error());
  auto folder = open_on_mount(parent.fd, name, O_RDONLY | O_DIRECTORY, parent.mount);
  if (!folder) return unexpected(UpdateError::io(folder.error()));
  if (!*folder) left_alone.add(join_path(parent.path, name));
  return std::move(*folder);
}

// Copies the tree of the backup folder `source` into the open profile
// folder `target`, depth first with one descriptor per level.
Result<void, UpdateError> restore_tree(std::string const& source, ProfileFolder const& target,
                                       MountsLeftAlone& left_alone) {
  struct Level {
    std::string source;
    std::string path;
    std::optional<Fd> owned;  // none for `target` itself
    int fd;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  auto names = list_folder(source);
  if (!names) return unexpected(std::move(names).error());
  stack.push_back({source, target.path, std::nullopt, target.fd, std::move(*names)});
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    auto const& name = top.names[top.next++];
    auto const from = join_path(top.source, name);
    auto status = status_of(from);
    if (!status) return unexpected(std::move(status).error());
    auto const mode = status->st_mode;
    if (S_ISREG(mode)) {
      MB_TRY(restore_one_file(from, top.fd, name));
      continue;
    }
    if (S_ISLNK(mode)) return unexpected(invalid("reparse point in app-owned data"));
    if (!S_ISDIR(mode)) return unexpected(invalid("special file in app-owned data"));
    auto const to = join_path(top.path, name);
    auto folder = restored_folder({top.fd, top.path, target.mount}, name, left_alone);
    if (!folder) return unexpected(std::move(folder).error());
    if (!*folder) continue;
    auto children = list_folder(from);
    if (!children) return unexpected(std::move(children).error());
    int const fd = (*folder)->get();
    stack.push_back({from, to, std::move(*folder), fd, std::move(*children)});  // `top` is not used past this point
  }
  return {};
}

Result<void, UpdateError> write_back_packed_files(ProfileFolder const& entry_folder, std::string const& backup_folder,
                                                  std::string const& entry, ProfileSnapshot const& snapshot,
                                                  MountsLeftAlone& left_alone) {
  auto reader = open_catalogue_read_only(join_path(backup_folder, kCatalogueFile), CatalogueReadPurpose::restore);
  if (!reader) return unexpected(std::move(reader).error());
  auto const prefix = entry + "/";
  // Rows come in path order: the folder of the last row is kept open.
  std::string open_rel;
  std::optional<Fd> open_folder;
  bool open_is_mounted = false;
  auto const write_row = [&](CatalogueReader::PackedRow const& row) -> Result<void, UpdateError> {
    MB_TRY(check_packed_row(row.path, row.bytes, row.hash, row.data, snapshot));
    if (!row.path.starts_with(prefix)) return unexpected(invalid("packed backup escaped restore root"));
    auto const inside = row.path.substr(prefix.size());
    auto const names = path_names(inside);
    if (names.empty()) return unexpected(invalid("profile path has no parent"));
    auto const rel = parent_folder(inside);
    if (!open_folder || rel != open_rel) {
      open_folder.reset();
      open_is_mounted = false;
      open_rel = rel;
      int at = entry_folder.fd;
      std::string path = entry_folder.path;
      for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        std::string const part(names[i]);
        auto next = restored_folder({at, path, entry_folder.mount}, part, left_alone);
        if (!next) return unexpected(std::move(next).error());
        if (!*next) {
          open_is_mounted = true;
          break;
        }
        path = join_path(path, part);
        open_folder = std::move(*next);
        at = open_folder->get();
      }
      if (!open_is_mounted && !open_folder) {
        auto same = open_file_at(entry_folder.fd, ".", O_RDONLY | O_DIRECTORY);
        if (!same) return unexpected(UpdateError::io(same.error()));
        open_folder = std::move(*same);
      }
    }
    if (open_is_mounted) return {};
    auto const& data = *row.data;
    return create_restored_file(open_folder->get(), std::string(names.back()),
                                [&](int output) -> Result<CopiedFile, UpdateError> {
                                  if (auto put = write_all(output, data); !put) {
                                    return unexpected(UpdateError::io(put.error()));
                                  }
                                  return CopiedFile{data.size(), row.hash};
                                });
  };
  MB_TRY(reader->for_each_packed_row_under(entry, write_row));
  return reader->close();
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

enum class Cleared { nothing_there, removed, left_alone, folder_kept };

// Removes whatever `parent` holds at `name` but mount points, asked and
// acted on through descriptors of `parent` and of what it opened. With
// `keep_folder` a folder there is emptied and handed back open instead of
// removed, so that the restore goes on in the very folder it checked.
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
  auto emptied = remove_folder_contents((*folder)->get(), path, parent.mount, left_alone);
  if (!emptied) return unexpected(std::move(emptied).error());
  if (keep_folder) {
    kept = std::move(*folder);
    return Cleared::folder_kept;
  }
  if (!*emptied) return Cleared::removed;  // it stays for a mount point below it
  folder->reset();
  if (::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0) return Cleared::removed;
  if (errno != EBUSY) return unexpected(io_error());
  left_alone.add(path);  // mounted on since it was opened: it stays, emptied
  return Cleared::left_alone;
}

// Puts one entry back as the backup recorded it. The folders above a
// nested entry are reached from the open profile folder one at a time.
Result<void, UpdateError> restore_entry(ProfileFolder const& root, std::string_view entry_name,
                                        std::optional<SnapshotEntry> const& entry, std::string const& backup_folder,
                                        ProfileSnapshot const& snapshot, bool packed, MountsLeftAlone& left_alone) {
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
      auto made = restored_folder({parent_fd, path, root.mount}, part, left_alone);
      if (!made) return unexpected(std::move(made).error());
      next = std::move(*made);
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
  auto const source = join_path(backup_folder, entry_name);
  if (!folder_entry) return restore_one_file(source, parent.fd, leaf);
  if (!kept) {
    auto made = restored_folder(parent, leaf, left_alone);
    if (!made) return unexpected(std::move(made).error());
    if (!*made) return {};
    kept = std::move(*made);
  }
  // The folder may be one the clearing kept: it gets the mode of a new one.
  if (::fchmod(kept->get(), kRestoredFolderMode) != 0) return unexpected(io_error());
  ProfileFolder const folder{kept->get(), target, root.mount};
  MB_TRY(restore_tree(source, folder, left_alone));
  if (packed && std::holds_alternative<IndexedDirectorySnapshot>(*entry)) {
    MB_TRY(write_back_packed_files(folder, backup_folder, std::string(entry_name), snapshot, left_alone));
  }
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
  for (auto const name : kProfileEntries) {
    auto const found = snapshot->entries.find(std::string(name));
    if (found == snapshot->entries.end()) continue;  // an older backup does not cover it
    if (auto const recorded = recorded_mount_at_or_above(runtime.data_dir, name, left_alone)) {
      left_alone.add(*recorded);
      continue;
    }
    MB_TRY(remove_trial_leftover(runtime.data_dir, name));
    MB_TRY(restore_entry(profile, name, found->second, backup_folder, *snapshot, packed, left_alone));
  }

  MB_TRY(remove_metadata_file(join_path(runtime.storage_root, kPendingPointerFile)));
  auto const active = join_path(runtime.storage_root, kActivePointerFile);
  if (trial.previous) {
    MB_TRY(write_active_pointer(active, *trial.previous));
  } else {
    MB_TRY(remove_metadata_file(active));
  }
  MB_TRY(remove_metadata_file(join_path(runtime.storage_root, kTrialPointerFile)));
  return remove_profile_backup(backup_folder);
}

}  // namespace mb::updates
