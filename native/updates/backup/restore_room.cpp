/*
 * Works out what a stopped rollback lacks by replaying it in figures, without changing a file.
 * restore_room_needed takes the backup's snapshot, the free room of the profile's disk and the
 * mounts of both folders, then goes through the profile entries in order and measures each side
 * with allocated_at: what the profile holds and what the backup puts back. Files packed in the
 * catalogue are added from its rows. The highest running sum is set against the free room, so the
 * order of the entries decides the result.
 */
#include "updates/backup/restore_room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <variant>

#include "core/files.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/backup/backup_verify.h"
#include "updates/backup/profile_backup.h"
#include "updates/backup/profile_backup_fs.h"
#include "updates/mount_points.h"
#include "updates/path_walk.h"
#include "updates/storage.h"

namespace mb::updates {
namespace {

// st_blocks counts units of 512 bytes whatever the block size of the disk, so a sparse file counts
// for what is allocated, not for its length: 8 units are 4096 bytes.
std::uint64_t blocks_of(struct stat const& status) { return static_cast<std::uint64_t>(status.st_blocks) * 512; }

// Rounds up to a multiple of `block`, which must not be 0: with blocks of 4096, 1 byte takes 4096,
// 4097 take 8192 and 0 takes none.
std::uint64_t whole_blocks(std::uint64_t bytes, std::uint64_t block) { return (bytes + block - 1) / block * block; }

// Nothing there to free: missing, or a link or file where a folder above
// the entry belongs (the restore removes it, its target stays).
bool holds_nothing(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

// What the file system gives the item at `path` and everything below it on
// `mount`: its bytes, and one entry for each file and folder. A mount point,
// or an item in a folder on another mount, counts for nothing; so does a
// missing item.
Result<RestoreRoom, UpdateError> allocated_at(std::uint64_t mount, std::string const& path) {
  auto parent = open_file(parent_folder(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!parent) {
    if (holds_nothing(parent.error().code)) return RestoreRoom{};
    return unexpected(UpdateError::io(parent.error()));
  }
  // The empty name with AT_EMPTY_PATH asks about the opened folder itself, so the answer and the
  // lookups below concern the same folder.
  if (auto parent_mount = mount_id_at(parent->get(), "", AT_EMPTY_PATH); !parent_mount) {
    return unexpected(std::move(parent_mount).error());
  } else if (*parent_mount != mount) {
    return RestoreRoom{};
  }
  auto const name = std::string(path_names(path).back());
  auto item = mounted_item_at(parent->get(), name.c_str());
  if (!item) {
    if (holds_nothing(item.error().code)) return RestoreRoom{};
    return unexpected(UpdateError::io(item.error()));
  }
  // A mount point has another mount than the folder it lies in, which the check of the parent
  // can't show.
  if (item->mount != mount) return RestoreRoom{};
  struct stat status {};
  if (::fstatat(parent->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (holds_nothing(errno)) return RestoreRoom{};
    return unexpected(UpdateError::io(last_os_error()));
  }
  // The item counts itself here; the walk adds what lies below it.
  RestoreRoom total{blocks_of(status), 1};
  if (!S_ISDIR(status.st_mode)) return total;
  auto folder = open_on_mount(parent->get(), name, O_RDONLY | O_DIRECTORY, mount);
  if (!folder) return unexpected(UpdateError::io(folder.error()));
  if (!*folder) return RestoreRoom{};
  auto const add = [&](WalkChild const& child) -> Result<WalkNext, UpdateError> {
    if (child.mount_point) return WalkNext::skip;
    struct stat below {};
    // A link counts as itself, not as its target. Unlike a missing item at the top, one that
    // vanishes during the walk fails the estimate.
    if (::fstatat(child.folder, child.name.c_str(), &below, AT_SYMLINK_NOFOLLOW) != 0) {
      return unexpected(UpdateError::io(last_os_error()));
    }
    total.bytes += blocks_of(below);
    ++total.entries;
    return S_ISDIR(below.st_mode) ? WalkNext::enter : WalkNext::skip;
  };
  auto const nothing = [](std::string const&, int) -> Result<void, UpdateError> { return {}; };
  MB_TRY(walk_below_open(std::move(**folder), path, mount, WalkOrder::as_listed, add, nothing));
  return total;
}

Result<std::uint64_t, UpdateError> mount_of(std::string const& folder) {
  auto opened = open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return unexpected(UpdateError::io(opened.error()));
  return mount_id_at(opened->get(), "", AT_EMPTY_PATH);
}

}  // namespace

Result<DiskFree, UpdateError> disk_free(std::string const& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return unexpected(UpdateError::io(last_os_error()));
  // f_bavail counts in units of f_frsize. The fallback keeps the block above 0, as whole_blocks
  // divides by it.
  std::uint64_t const block = disk.f_frsize != 0 ? disk.f_frsize : 4096;
  return DiskFree{block, static_cast<std::uint64_t>(disk.f_bavail) * block, static_cast<std::uint64_t>(disk.f_favail),
                  disk.f_files != 0, (disk.f_flag & ST_RDONLY) != 0};
}

Result<RestoreRoom, UpdateError> restore_room_needed(UpdateRuntime const& runtime, TrialPointer const& trial) {
  auto const backups = join_path(runtime.storage_root, kBackupsDir);
  auto const backup_folder = join_path(backups, trial.backup);
  auto snapshot = read_profile_snapshot(backup_folder);
  if (!snapshot) return unexpected(std::move(snapshot).error());
  auto const free_now = disk_free(runtime.data_dir);
  if (!free_now) return unexpected(std::move(free_now).error());
  auto const block = free_now->block;
  auto const profile_mount = mount_of(runtime.data_dir);
  if (!profile_mount) return unexpected(std::move(profile_mount).error());
  auto const backup_mount = mount_of(backup_folder);
  if (!backup_mount) return unexpected(std::move(backup_mount).error());

  std::optional<CatalogueReader> catalogue;
  // Older catalogues have no packed files, so there the copies on disk are all that is counted.
  if (snapshot->catalog && snapshot->catalog->version >= kPackedCatalogueVersion) {
    auto opened = open_catalogue_read_only(join_path(backup_folder, kCatalogueFile), CatalogueReadPurpose::restore);
    if (!opened) return unexpected(std::move(opened).error());
    catalogue = std::move(*opened);
  }
  // Signed: a clearing may free more than its restore takes.
  std::int64_t taken = 0;
  // Starts at 0, so a restore that frees more than it takes at every step needs nothing. With
  // changes of +40 and then -190, `taken` ends at -150, but the 40 must be free before the second
  // entry is cleared.
  std::int64_t highest = 0;
  std::int64_t entries_taken = 0;
  std::int64_t entries_highest = 0;
  for (auto const name : kProfileEntries) {
    auto const found = snapshot->entries.find(std::string(name));
    if (found == snapshot->entries.end()) continue;  // not touched by the restore
    auto held = allocated_at(*profile_mount, join_path(runtime.data_dir, name));
    if (!held) return unexpected(std::move(held).error());
    RestoreRoom put_back;
    // An entry recorded as absent is cleared with nothing put back: put_back stays 0 and the sum
    // falls by what is held.
    if (found->second) {
      auto copies = allocated_at(*backup_mount, join_path(backup_folder, name));
      if (!copies) return unexpected(std::move(copies).error());
      put_back = *copies;
      if (catalogue && std::holds_alternative<IndexedDirectorySnapshot>(*found->second)) {
        MB_TRY(catalogue->for_each_packed_row_under(
            name, [&](CatalogueReader::PackedRow const& row) -> Result<void, UpdateError> {
              // A row whose size can't be parsed adds no bytes but still takes its entry.
              put_back.bytes += whole_blocks(parse_decimal_u64(row.bytes).value_or(0), block);
              ++put_back.entries;
              return {};
            }));
      }
    }
    taken += static_cast<std::int64_t>(put_back.bytes) - static_cast<std::int64_t>(held->bytes);
    highest = std::max(highest, taken);
    entries_taken += static_cast<std::int64_t>(put_back.entries) - static_cast<std::int64_t>(held->entries);
    entries_highest = std::max(entries_highest, entries_taken);
  }
  if (catalogue) MB_TRY(catalogue->close());
  // The active pointer takes no room: the trial never replaced it, and a
  // pointer file that holds its bytes already is not written again.
  auto const short_of = [](std::int64_t needed, std::uint64_t free) -> std::uint64_t {
    auto const wanted = static_cast<std::uint64_t>(needed);
    return wanted > free ? wanted - free : 0;
  };
  // If `highest` is 10000 and 4096 bytes are free, 5904 are short, which makes two blocks of 4096,
  // 8192 bytes.
  RestoreRoom room{whole_blocks(short_of(highest, free_now->bytes), block),
                   free_now->counts_entries ? short_of(entries_highest, free_now->entries) : 0};
  // The restore stopped for lack of something all the same.
  if (room.bytes == 0 && room.entries == 0) {
    if (free_now->out_of_entries()) {
      room.entries = 1;
    } else {
      room.bytes = block;
    }
  }
  return room;
}

}  // namespace mb::updates
