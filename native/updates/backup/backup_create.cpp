/*
 * Copies a profile's entries into a new folder and writes a catalogue row for each folder, file
 * and mount point it meets there. create_profile_backup opens the backup folder, the catalogue and
 * the profile, then hands each entry name to one shared Builder, which opens the item itself and
 * sends folders through a walk that calls back into visit. Small files with portable names go into
 * catalogue rows, the others become files in the backup. The order at the end is fixed: seal the
 * catalogue, flush, hash it, write the snapshot. The copying and folder-making helpers also serve
 * callers outside a backup.
 */
#include "updates/backup/backup_create.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/metadata_files.h"
#include "updates/mount_points.h"
#include "updates/path_walk.h"
#include "updates/backup/profile_backup.h"
#include "updates/backup/profile_backup_fs.h"
#include "updates/release_verify.h"
#include "updates/backup/snapshot.h"

namespace mb::updates {
namespace {

constexpr std::size_t kPackReadCap = kMaxPackedFile;  // reads at most one byte more

UpdateError changed_during_backup() {
  return UpdateError::invalid_metadata("app-owned file changed during backup");
}

// Every folder on the way to `folder` exists as a real directory, made
// with `mode` where missing; an existing non-folder is ENOTDIR.
Result<void, UpdateError> make_folder_chain(std::string const& folder, mode_t mode) {
  auto absolute = absolute_path(folder);
  if (!absolute) return unexpected(std::move(absolute).error());
  for (auto const& prefix : absolute_prefixes(*absolute)) {
    auto status = status_if_present(prefix);
    if (!status) return unexpected(std::move(status).error());
    if (*status) {
      if (!S_ISDIR((*status)->st_mode)) return unexpected(UpdateError::io_errno(ENOTDIR));
      continue;
    }
    // EEXIST means something took the name after the query above. That is accepted here, and the
    // second query decides whether it is a folder.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return unexpected(UpdateError::io(last_os_error()));
    auto again = status_of(prefix);
    if (!again) return unexpected(std::move(again).error());
    if (!S_ISDIR(again->st_mode)) return unexpected(UpdateError::io_errno(ENOTDIR));
  }
  return {};
}

// Compares the nanoseconds as well as the seconds, so a rewrite within the same second can still
// show.
bool same_mtime(struct stat const& a, struct stat const& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A backup's copies are flushed all at once when the backup is finished;
// a restored file is flushed as soon as it is written.
enum class FileFlush { now, with_backup };

// Copies the file open as `input` (from its start).
Result<CopiedFile, UpdateError> copy_open_file(Fd const& input, std::string const& destination, mode_t file_mode,
                                               mode_t folder_mode, FileFlush flush) {
  // Asked on the descriptor, not the path, so the file that is checked is the one that is read.
  // The size found here is what the copy must match at the end.
  auto status = fd_status(input.get());
  if (!status) return unexpected(UpdateError::io(status.error()));
  if (!S_ISREG(status->st_mode)) return unexpected(UpdateError::invalid_metadata("unsafe or oversized app-owned file"));
  auto const size = static_cast<std::uint64_t>(status->st_size);
  if (auto const parent = parent_folder(destination); parent != ".") MB_TRY(make_folder_chain(parent, folder_mode));
  // O_EXCL makes an existing destination an error, so a copy never overwrites a file or writes
  // through a link left at that name.
  auto output = open_file(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, file_mode);
  if (!output) return unexpected(UpdateError::io(output.error()));

  Sha256 hasher;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(kCopyChunk);
  while (true) {
    auto got = read_some(input.get(), buffer.data(), buffer.size());
    if (!got) return unexpected(UpdateError::io(got.error()));
    if (*got == 0) break;
    ByteView const piece(buffer.data(), *got);
    hasher.update(piece);
    if (__builtin_add_overflow(total, *got, &total)) {
      return unexpected(UpdateError::invalid_metadata("backup size overflow"));
    }
    if (auto written = write_all(output->get(), piece); !written) return unexpected(UpdateError::io(written.error()));
  }
  // The loop reads to the end of the file rather than stopping at `size`, so growth shows as well
  // as shrinking. A file of 40,000 bytes that gains 10 during the copy gives a total of 40,010 and
  // fails. The partial output is not removed here.
  if (total != size) return unexpected(changed_during_backup());
  // Asked again because the size can still move after the last read, when the total already
  // matched.
  auto after = fd_status(input.get());
  if (!after) return unexpected(UpdateError::io(after.error()));
  if (static_cast<std::uint64_t>(after->st_size) != size) return unexpected(changed_during_backup());
  // With `with_backup` nothing is synced here: the caller must flush the file system before it
  // relies on the copy, as create_profile_backup does.
  if (flush == FileFlush::now) {
    if (auto synced = sync_file(output->get()); !synced) return unexpected(UpdateError::io(synced.error()));
  }
  return CopiedFile{size, hex_lower(hasher.finish())};
}

Result<CopiedFile, UpdateError> copy_and_hash(std::string const& source, std::string const& destination,
                                              mode_t file_mode, mode_t folder_mode, FileFlush flush) {
  // Non-blocking: a FIFO in the profile must not hang the start.
  auto input = open_file(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!input) return unexpected(UpdateError::io(input.error()));
  return copy_open_file(*input, destination, file_mode, folder_mode, flush);
}

// Non-blocking: a FIFO swapped in after the status query must not hang.
constexpr int kProfileFileFlags = O_RDONLY | O_NONBLOCK;

// Works on one backup through references and a borrowed descriptor, so all of them must outlive
// it; it closes none itself. `entry` handles a top-level name and `visit` what lies below a folder
// entry. An error from either ends the backup, with the files and rows made so far left in place.
struct Builder {
  std::string const& root;    // the profile
  int root_fd;                // the profile, open
  std::uint64_t mount;        // the profile's mount
  std::string const& backup;  // the new backup folder
  CatalogueWriter& catalogue;

  // Nothing on a mounted file system is copied; the catalogue records the
  // mount point, which the rollback then leaves alone.
  Result<void, UpdateError> record_mount_point(std::string const& rel) {
    return insert_catalogue_mount_point(catalogue, rel);
  }

  // Puts the file at the same relative path in the backup. Its row holds size and hash but no
  // contents, which is what sets it apart from the row written by `pack`.
  Result<void, UpdateError> copy_into_catalogue(Fd const& source, std::string const& rel) {
    auto copied = copy_open_file(source, join_path(backup, rel), 0666, 0777, FileFlush::with_backup);
    if (!copied) return unexpected(std::move(copied).error());
    return insert_catalogue_row(catalogue, rel, CatalogueKind::file, copied->bytes, copied->sha256, std::nullopt,
                                false);
  }

  Result<void, UpdateError> pack(Fd const& file, std::string const& rel) {
    auto first = fd_status(file.get());
    if (!first) return unexpected(UpdateError::io(first.error()));
    if (!S_ISREG(first->st_mode)) return unexpected(UpdateError::invalid_metadata("unsafe app-owned file"));
    auto const size = static_cast<std::uint64_t>(first->st_size);
    // Only the status has been asked so far, so the descriptor still stands at the start and the
    // whole file gets copied.
    if (size > kMaxPackedFile) return copy_into_catalogue(file, rel);
    auto read = read_bounded(file.get(), kPackReadCap);
    if (!read) return unexpected(UpdateError::io(read.error()));
    auto second = fd_status(file.get());
    if (!second) return unexpected(UpdateError::io(second.error()));
    // Each test catches a different change. A file cut short or grown during the read gives a byte
    // count other than `size`; one resized after the read fails the second test; 500 bytes
    // overwritten with 500 others pass both and are caught by the modification time.
    if (read->bytes.size() != size || static_cast<std::uint64_t>(second->st_size) != size ||
        !same_mtime(*first, *second)) {
      return unexpected(changed_during_backup());
    }
    // The contents go into the row itself, and no file is made in the backup folder. The hash is
    // taken over the very bytes stored.
    return insert_catalogue_row(catalogue, rel, CatalogueKind::inline_file, size, sha256_hex(read->bytes),
                                std::string_view(read->bytes), false);
  }

  Result<WalkNext, UpdateError> empty_folder(std::string const& rel) {
    MB_TRY(make_folder(join_path(backup, rel), 0777));
    MB_TRY(insert_catalogue_row(catalogue, rel, CatalogueKind::directory, 0, "", std::nullopt, false));
    return WalkNext::skip;
  }

  Result<WalkNext, UpdateError> visit(WalkChild const& child, std::string const& rel, struct stat const& status) {
    // Tested before the file type, since whatever is mounted there is not the profile's own, be it
    // a folder or a file.
    if (child.mount_point) {
      MB_TRY(record_mount_point(rel));
      return WalkNext::skip;
    }
    if (S_ISLNK(status.st_mode)) {
      return unexpected(UpdateError::invalid_metadata("symlink or reparse point in app-owned data"));
    }
    if (S_ISDIR(status.st_mode)) {
      // The folder and its row must exist before the walk enters it, so that everything below
      // finds its parent in place.
      MB_TRY(empty_folder(rel));
      return WalkNext::enter;
    }
    if (!S_ISREG(status.st_mode)) return unexpected(UpdateError::invalid_metadata("special file in app-owned data"));
    // The type was read from the name, which may since point to something else. Both `pack` and
    // copy_open_file therefore check the opened descriptor again for a regular file.
    auto file = open_on_mount(child.folder, child.name, kProfileFileFlags, child.mount);
    if (!file) return unexpected(UpdateError::io(file.error()));
    if (!*file) {
      MB_TRY(record_mount_point(rel));  // mounted on since it was listed
      return WalkNext::skip;
    }
    // A path that is not portable is stored as a plain file, however small it is.
    if (is_portable_relative_path(rel)) {
      MB_TRY(pack(**file, rel));
    } else {
      MB_TRY(copy_into_catalogue(**file, rel));
    }
    return WalkNext::skip;
  }

  // An entry is reached from the open profile folder one name at a time,
  // each folder opened relative to the last and checked on its descriptor.
  // A nested entry is refused when a folder above it is not a real folder:
  // the restore could never put it back through a link. An entry that is,
  // or lies below, a mount point is not copied: it is absent from the
  // backup and its mount point is recorded (once, when two entries lie
  // below it).
  Result<std::optional<SnapshotEntry>, UpdateError> entry(std::string_view name) {
    auto const source = join_path(root, name);
    auto const destination = join_path(backup, name);
    auto const unsafe = [&] {
      return unexpected(UpdateError::invalid_metadata("unsafe app-owned backup entry: " + std::string(name)));
    };
    auto const names = path_names(name);
    std::vector<Fd> held;  // the folders above a nested entry
    int parent = root_fd;
    std::string rel;
    // For an entry "a/b" the first round opens "a", keeps it in `held` and makes it the parent;
    // the second looks up "b" inside that descriptor and is the leaf. An entry of one name is the
    // leaf at once, looked up in the profile folder.
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string const part(names[i]);
      rel = rel.empty() ? part : join_path(rel, part);
      struct stat status {};
      if (::fstatat(parent, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing name is a valid result, not an error. The empty value tells the rollback that
        // nothing was here, so restore_entry clears the place and puts nothing back.
        if (errno == ENOENT) return std::optional<SnapshotEntry>();
        return unexpected(UpdateError::io(last_os_error()));
      }
      bool const leaf = i + 1 == names.size();
      if (!leaf && !S_ISDIR(status.st_mode)) return unsafe();
      if (leaf && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return unsafe();
      auto item = mounted_item_at(parent, part.c_str());
      if (!item) return unexpected(UpdateError::io(item.error()));
      std::optional<Fd> opened;
      if (item->mount == mount) {
        // The flags follow the type just read. If a folder has been replaced by a file since,
        // O_DIRECTORY makes the open fail; if a file has been replaced by a folder, copy_open_file
        // refuses it.
        auto checked = open_on_mount(parent, part, S_ISDIR(status.st_mode) ? O_RDONLY | O_DIRECTORY : kProfileFileFlags,
                                     mount);
        if (!checked) return unexpected(UpdateError::io(checked.error()));
        opened = std::move(*checked);
      }
      // Empty in two cases: the item was already on another mount, or open_on_mount found it
      // there. The value returned is the same as for a missing entry, so the recorded row is what
      // makes the rollback skip this place instead of clearing it.
      if (!opened) {
        MB_TRY(record_mount_point(rel));
        return std::optional<SnapshotEntry>();
      }
      if (!leaf) {
        held.push_back(std::move(*opened));
        parent = held.back().get();
        continue;
      }
      MB_TRY(ensure_parent_dirs(backup, destination));
      // Rows for the folders above a nested entry ("cloud-storage").
      std::string prefix;
      // Stops before the leaf: "a/b" gives one row, for "a", and a single name gives none. Two
      // entries below the same folder each send its row, and these are the only rows here passed
      // with `true`.
      for (std::size_t j = 0; j + 1 < names.size(); ++j) {
        prefix = prefix.empty() ? std::string(names[j]) : join_path(prefix, names[j]);
        MB_TRY(insert_catalogue_row(catalogue, prefix, CatalogueKind::directory, 0, "", std::nullopt, true));
      }
      if (S_ISDIR(status.st_mode)) {
        MB_TRY(empty_folder(rel));
        MB_TRY(walk_folder_open(root, std::move(*opened), source, mount,
                                [this](WalkChild const& child, std::string const& child_rel, struct stat const& st) {
                                  return visit(child, child_rel, st);
                                }));
        // Carries no list of files; what the folder held is described by the catalogue rows
        // written during the walk.
        return std::optional<SnapshotEntry>(IndexedDirectorySnapshot{});
      }
      // An entry that is itself a file is copied as a file whatever its size, never packed. Its
      // hash and size go into both the catalogue row and the snapshot.
      auto copied = copy_open_file(*opened, destination, 0666, 0777, FileFlush::with_backup);
      if (!copied) return unexpected(std::move(copied).error());
      MB_TRY(insert_catalogue_row(catalogue, rel, CatalogueKind::file, copied->bytes, copied->sha256, std::nullopt,
                                  false));
      return std::optional<SnapshotEntry>(FileSnapshot{copied->sha256, copied->bytes});
    }
    // Reached only when the name splits into no parts, because the leaf round returns on every
    // path.
    return unsafe();
  }
};

}  // namespace

Result<CopiedFile, UpdateError> copy_app_file(std::string const& source, std::string const& destination,
                                              mode_t file_mode, mode_t folder_mode) {
  return copy_and_hash(source, destination, file_mode, folder_mode, FileFlush::now);
}

Result<void, UpdateError> ensure_parent_dirs(std::string const& root, std::string const& path, mode_t folder_mode) {
  auto const names = path_names(path);
  if (names.empty()) return unexpected(UpdateError::invalid_metadata("profile path has no parent"));
  auto const root_names = path_names(root);
  // Compares whole names, not characters. With root "/p/data", the path "/p/data/a/b.txt" passes,
  // while "/p/database/x" fails at "database", which a plain text prefix test would let through.
  // Both must be absolute or both relative, and the path must be longer than the root.
  bool under = root.starts_with('/') == path.starts_with('/') && names.size() > root_names.size();
  for (std::size_t i = 0; under && i < root_names.size(); ++i) under = names[i] == root_names[i];
  if (!under) return unexpected(UpdateError::invalid_metadata("profile restore path escaped root"));

  std::string prefix = root;
  // Starts after the root's own names and stops before the last one. For "/p/data/a/b.txt" under
  // "/p/data" only "a" is checked or made; the file's own name is left to the caller.
  for (std::size_t i = root_names.size(); i + 1 < names.size(); ++i) {
    // A ".." would pass the name comparison above and still lead out of the root.
    if (names[i] == "..") return unexpected(UpdateError::invalid_metadata("unsafe profile restore parent"));
    prefix = join_path(prefix, names[i]);
    auto status = status_if_present(prefix);
    if (!status) return unexpected(std::move(status).error());
    if (*status) {
      if (!S_ISDIR((*status)->st_mode)) return unexpected(UpdateError::invalid_metadata("unsafe profile restore parent"));
      continue;
    }
    MB_TRY(make_folder(prefix, folder_mode));
    auto made = status_of(prefix);
    if (!made) return unexpected(std::move(made).error());
    if (!S_ISDIR(made->st_mode)) {
      return unexpected(UpdateError::invalid_metadata("profile restore parent changed during creation"));
    }
  }
  return {};
}

Result<void, UpdateError> flush_backup_directory(std::string const& folder) {
  auto const check = [](WalkChild const& child) -> Result<WalkNext, UpdateError> {
    struct stat status {};
    if (::fstatat(child.folder, child.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return unexpected(UpdateError::io(last_os_error()));
    }
    // A folder that is a mount point fails this test and, not being a regular file, is refused by
    // the next one. Regular files are passed over: only folders are synced here, so file contents
    // must have been flushed by the caller.
    if (S_ISDIR(status.st_mode) && !child.mount_point) return WalkNext::enter;
    if (!S_ISREG(status.st_mode)) {
      return unexpected(UpdateError::invalid_metadata("unsafe backup directory during flush"));
    }
    return WalkNext::skip;
  };
  // A folder is synced once everything below it is, the backup's own last.
  auto const sync = [](std::string const&, int fd) -> Result<void, UpdateError> {
    if (auto synced = sync_file(fd); !synced) return unexpected(UpdateError::io(synced.error()));
    return {};
  };
  return walk_below(folder, WalkOrder::as_listed, check, sync);
}

Result<void, UpdateError> create_profile_backup(std::string const& profile_root, std::string const& backup_folder) {
  MB_TRY(make_folder(backup_folder, 0777));
  // Done before anything is written inside. The umask can only take bits away from 0777, so 022
  // would leave 0755; this closes the folder to other users, whatever modes the copies below it
  // get.
  while (::chmod(backup_folder.c_str(), 0700) != 0) {
    if (errno != EINTR) return unexpected(UpdateError::io(last_os_error()));
  }
  // Opened before the first copy: its file system flush at the end reports
  // a write-back error of any copy made since.
  auto flush_handle = open_file(backup_folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!flush_handle) return unexpected(UpdateError::io(flush_handle.error()));
  auto catalogue = open_catalogue_writer(backup_folder);
  if (!catalogue) return unexpected(std::move(catalogue).error());

  auto root = open_file(profile_root, O_RDONLY | O_DIRECTORY);
  if (!root) return unexpected(UpdateError::io(root.error()));
  // The empty path with AT_EMPTY_PATH asks about the open folder itself. The answer is the mount
  // every item is compared with.
  auto mount = mount_id_at(root->get(), "", AT_EMPTY_PATH);
  if (!mount) return unexpected(std::move(mount).error());
  ProfileSnapshot snapshot;
  Builder builder{profile_root, root->get(), *mount, backup_folder, *catalogue};
  for (auto const name : kProfileEntries) {
    auto entry = builder.entry(name);
    if (!entry) return unexpected(std::move(entry).error());
    // Stored even when the entry is empty. rollback_trial skips a name it does not find in the
    // snapshot, as one the backup does not cover, so leaving out a missing entry would keep the
    // trial's files there.
    snapshot.entries.emplace(std::string(name), std::move(*entry));
  }
  // Takes the writer away from the builder, which still refers to it, so no entry may be added
  // after this.
  auto records = seal_catalogue(std::move(*catalogue));
  if (!records) return unexpected(std::move(records).error());

  // One flush for every copy, the catalogue and every folder, instead of one
  // per file; only then may the snapshot mark the backup complete.
  if (auto flushed = sync_file_system(flush_handle->get()); !flushed) {
    return unexpected(UpdateError::io(flushed.error()));
  }
  MB_TRY(flush_backup_directory(backup_folder));
  auto const catalogue_path = join_path(backup_folder, kCatalogueFile);
  // Hash and size describe the sealed file, so the catalogue must not be written to from here on.
  auto digest = hash_regular_file(catalogue_path);
  if (!digest) return unexpected(std::move(digest).error());
  auto size = path_status(catalogue_path);
  if (!size) return unexpected(UpdateError::io(size.error()));
  snapshot.catalog = Catalog{std::move(*digest), static_cast<std::uint64_t>(size->st_size),
                             static_cast<std::uint64_t>(*records), kCatalogueVersion};
  return write_metadata_atomically(join_path(backup_folder, kSnapshotFile), profile_snapshot_pretty(snapshot));
}

}  // namespace mb::updates
