#include "updates/backup/backup_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/files.h"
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

Result<void, UpdateError> restore_one_file(std::string const& source, std::string const& destination) {
  auto copied = copy_app_file(source, destination, kRestoredFileMode, kRestoredFolderMode);
  if (!copied) return unexpected(std::move(copied).error());
  auto status = status_of(destination);
  if (!status) return unexpected(std::move(status).error());
  if (static_cast<std::uint64_t>(status->st_size) != copied->bytes) {
    return unexpected(invalid("profile restore copy mismatch"));
  }
  auto digest = hash_regular_file(destination);
  if (!digest) return unexpected(std::move(digest).error());
  if (*digest != copied->sha256) return unexpected(invalid("profile restore copy mismatch"));
  return {};
}

Result<void, UpdateError> write_packed_file(std::string const& path, std::string const& data) {
  auto file = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kRestoredFileMode);
  if (!file) return unexpected(UpdateError::io(file.error()));
  if (auto written = write_all(file->get(), data); !written) return unexpected(UpdateError::io(written.error()));
  if (auto synced = sync_file(file->get()); !synced) return unexpected(UpdateError::io(synced.error()));
  return {};
}

Result<void, UpdateError> write_back_packed_files(std::string const& data_dir, std::string const& backup_folder,
                                                  std::string const& entry, ProfileSnapshot const& snapshot,
                                                  MountsLeftAlone& left_alone) {
  auto reader = open_catalogue_read_only(join_path(backup_folder, kCatalogueFile), CatalogueReadPurpose::restore);
  if (!reader) return unexpected(std::move(reader).error());
  auto const prefix = entry + "/";
  auto const write_row = [&](CatalogueReader::PackedRow const& row) -> Result<void, UpdateError> {
    MB_TRY(check_packed_row(row.path, row.bytes, row.hash, row.data, snapshot));
    if (!row.path.starts_with(prefix)) return unexpected(invalid("packed backup escaped restore root"));
    auto const destination = join_path(data_dir, row.path);
    auto mounted = first_mount_point(data_dir, destination);
    if (!mounted) return unexpected(std::move(mounted).error());
    if (*mounted) {
      left_alone.add(**mounted);
      return {};
    }
    MB_TRY(ensure_parent_dirs(data_dir, destination, kRestoredFolderMode));
    return write_packed_file(destination, *row.data);
  };
  MB_TRY(reader->for_each_packed_row_under(entry, write_row));
  return reader->close();
}

// What the trial left where the profile holds an entry, or one of the
// folders above a nested entry, goes first: the backup holds the user's
// files. A link is unlinked, never followed; so is a special file, and a
// file where a folder above an entry belongs. A folder above an entry that
// the trial made read-only is opened up, else nothing could be put back in.
// A folder or file at the entry itself is left to clear_profile_entry.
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

// A folder of the restore; one that is there already is one the clearing
// kept because a mount point lies below it, and the restore goes on in it.
Result<void, UpdateError> make_restored_folder(std::string const& path) {
  if (::mkdir(path.c_str(), kRestoredFolderMode) == 0) return {};
  auto const failed = last_os_error();
  if (failed.code == EEXIST) {
    auto status = status_of(path);
    if (status && S_ISDIR(status->st_mode)) return {};
  }
  return unexpected(UpdateError::io(failed));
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

}  // namespace

Result<void, UpdateError> clear_profile_entry(std::string const& path, MountsLeftAlone& left_alone) {
  auto const parent = parent_folder(path);
  if (path_names(path).empty() || parent.empty()) return unexpected(invalid("profile path has no parent"));
  auto absolute = absolute_path(parent);
  if (!absolute) return unexpected(std::move(absolute).error());
  for (auto const& prefix : absolute_prefixes(*absolute)) {
    auto status = status_if_present(prefix);
    if (!status) return unexpected(std::move(status).error());
    if (!*status) return {};  // nothing can exist below a missing folder
    if (!S_ISDIR((*status)->st_mode)) {
      return unexpected(invalid("profile ancestor is not a real directory: " + prefix));
    }
  }
  auto mounted = first_mount_point(parent, path);
  if (!mounted) return unexpected(std::move(mounted).error());
  if (*mounted) {
    left_alone.add(path);
    return {};
  }
  auto status = status_if_present(path);
  if (!status) return unexpected(std::move(status).error());
  if (!*status) return {};
  auto const mode = (*status)->st_mode;
  if (S_ISDIR(mode)) return remove_tree(path, left_alone);
  if (S_ISREG(mode)) {
    if (::unlink(path.c_str()) != 0) return unexpected(UpdateError::io(last_os_error()));
    return {};
  }
  if (S_ISLNK(mode)) return unexpected(invalid("refusing profile reparse point"));
  return unexpected(invalid("refusing special profile file"));
}

Result<void, UpdateError> restore_file_copy(std::string const& source, std::string const& destination,
                                            MountsLeftAlone& left_alone) {
  struct Level {
    std::string source;
    std::string destination;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  // Depth first with an explicit stack: profile trees may be deep.
  std::vector<Level> stack;
  auto const visit = [&](std::string const& from, std::string const& to) -> Result<void, UpdateError> {
    auto status = status_of(from);
    if (!status) return unexpected(std::move(status).error());
    // Nothing is written into what is mounted in the profile.
    auto mounted = first_mount_point(parent_folder(to), to);
    if (!mounted) return unexpected(std::move(mounted).error());
    if (*mounted) {
      left_alone.add(to);
      return {};
    }
    auto const mode = status->st_mode;
    if (S_ISDIR(mode)) {
      MB_TRY(make_restored_folder(to));
      auto names = list_folder(from);
      if (!names) return unexpected(std::move(names).error());
      stack.push_back({from, to, std::move(*names)});
      return {};
    }
    if (S_ISREG(mode)) return restore_one_file(from, to);
    if (S_ISLNK(mode)) return unexpected(invalid("reparse point in app-owned data"));
    return unexpected(invalid("special file in app-owned data"));
  };
  MB_TRY(visit(source, destination));
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    auto const& name = top.names[top.next++];
    auto const from = join_path(top.source, name);
    auto const to = join_path(top.destination, name);
    MB_TRY(visit(from, to));
  }
  return {};
}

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
  for (auto const name : kProfileEntries) {
    auto const found = snapshot->entries.find(std::string(name));
    if (found == snapshot->entries.end()) continue;  // an older backup does not cover it
    auto const target = join_path(runtime.data_dir, name);
    auto const& entry = found->second;
    if (auto const recorded = recorded_mount_at_or_above(runtime.data_dir, name, left_alone)) {
      left_alone.add(*recorded);
      continue;
    }
    // An entry that is, or lies below, a mount point stays as it is.
    auto mounted = first_mount_point(runtime.data_dir, target);
    if (!mounted) return unexpected(std::move(mounted).error());
    if (*mounted) {
      left_alone.add(**mounted);
      continue;
    }
    MB_TRY(remove_trial_leftover(runtime.data_dir, name));
    if (!entry) {
      MB_TRY(clear_profile_entry(target, left_alone));
      continue;
    }
    MB_TRY(ensure_parent_dirs(runtime.data_dir, target, kRestoredFolderMode));
    MB_TRY(clear_profile_entry(target, left_alone));
    MB_TRY(restore_file_copy(join_path(backup_folder, name), target, left_alone));
    if (packed && std::holds_alternative<IndexedDirectorySnapshot>(*entry)) {
      MB_TRY(write_back_packed_files(runtime.data_dir, backup_folder, std::string(name), *snapshot, left_alone));
    }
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
