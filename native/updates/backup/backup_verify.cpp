/*
 * Compares a backup folder with its own records in both directions and stops at the first
 * difference. The snapshot file is read first, and the set of entries it names must be exact
 * before an entry is looked up. A snapshot with a catalogue then has the catalogue file proven by
 * its hash, each item on disk matched to a row, packed rows and mount points checked, and the
 * number of matches compared with the number of rows. A snapshot without one carries its own file
 * lists, so whole folder trees are compared with those lists and the names found with the names
 * accounted for. Errors of the helpers called are handed on to the caller.
 */
#include "updates/backup/backup_verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/unicode.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/inventory_rules.h"
#include "updates/manifest_verify.h"
#include "updates/metadata_files.h"
#include "updates/mount_points.h"
#include "updates/path_walk.h"
#include "updates/backup/profile_backup.h"
#include "updates/backup/profile_backup_fs.h"
#include "updates/release_verify.h"
#include "updates/storage.h"

namespace mb::updates {
namespace {

// Findings about the backup's content take this one error kind, while a failed system call keeps
// its own error, so the caller can tell a bad backup from a failing disk.
UpdateError invalid(std::string message) { return UpdateError::invalid_metadata(std::move(message)); }

// Nothing mounted inside a backup is the backup's: it is refused, not read.
UpdateError mount_in_backup() { return invalid("backup contains a mount point"); }

// The catalogue-only entry is expected only beside a catalogue. A snapshot that names it without
// one fails the entry check in verify_profile_backup.
bool counts_entry(ProfileSnapshot const& snapshot, std::string_view name) {
  return snapshot.catalog || name != kCatalogueOnlyEntry;
}

// The pointer-file read with the snapshot's cap.
Result<ProfileSnapshot, UpdateError> read_snapshot(std::string const& backup_folder) {
  MB_TRY(open_metadata_dir(backup_folder));
  auto const path = join_path(backup_folder, kSnapshotFile);
  auto status = status_of(path);
  if (!status) return unexpected(std::move(status).error());
  // The cast to unsigned turns a negative size into a huge one, so the cap refuses that too.
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) > kSnapshotCap) {
    return unexpected(invalid("invalid pointer file"));
  }
  // O_NOFOLLOW refuses a link put at the path since the status was taken, and O_NONBLOCK keeps the
  // open from waiting if a FIFO is there now.
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return unexpected(UpdateError::io(file.error()));
  auto opened = fd_status(file->get());
  if (!opened) return unexpected(UpdateError::io(opened.error()));
  // The first status was taken by path, but the bytes come from the descriptor, so type and size
  // are compared again on what was really opened.
  if (!S_ISREG(opened->st_mode) || opened->st_size != status->st_size) {
    return unexpected(invalid("pointer changed while opening"));
  }
  auto bytes = read_bounded_file(*file, kSnapshotCap);
  if (!bytes) return unexpected(std::move(bytes).error());
  // A file that grows or shrinks during the read gives another length: with 500 bytes in the
  // status and 480 read, the snapshot is refused instead of parsed.
  if (bytes->size() != static_cast<std::uint64_t>(status->st_size)) {
    return unexpected(invalid("pointer changed while reading"));
  }
  return parse_profile_snapshot(*bytes);
}

// Holds the same two collections as a DirectorySnapshot, so the two can be compared directly. Keys
// are relative paths, and the folder the walk started from is not among them.
struct Tree {
  std::map<std::string, SnapshotFile> files;
  std::set<std::string> directories;
};

// The wording for a link and for any other special item, chosen by the caller because the two uses
// of collect_tree report them differently.
struct TreeMessages {
  char const* link;
  char const* special;
};

// Every file (with digest and size) and folder below `folder`, paths
// relative to it; iterative so a deep tree cannot exhaust the stack.
Result<Tree, UpdateError> collect_tree(std::string const& folder, TreeMessages messages, bool hash_files) {
  Tree tree;
  // This total and the one below serve only as overflow guards and are not returned.
  std::uint64_t total = 0;
  std::uint64_t visited = 0;
  // Every folder entered lies on the mount of `folder`.
  auto const mount = mount_id_at(AT_FDCWD, folder.c_str());
  if (!mount) return unexpected(std::move(mount).error());
  // Folders still to be listed. The last one added is taken first, but the order does not show in
  // the result because both collections are sorted.
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    auto const current = std::move(pending.back());
    pending.pop_back();
    auto names = list_folder(current);
    if (!names) return unexpected(std::move(names).error());
    for (auto const& name : *names) {
      auto const child = join_path(current, name);
      auto status = status_of(child);
      if (!status) return unexpected(std::move(status).error());
      auto child_mount = mount_id_at(AT_FDCWD, child.c_str());
      if (!child_mount) return unexpected(std::move(child_mount).error());
      // Compared before the type is looked at, so an item with something mounted on it is refused
      // before it is listed or hashed.
      if (*child_mount != *mount) return unexpected(mount_in_backup());
      if (__builtin_add_overflow(visited, 1, &visited)) return unexpected(invalid("backup entry count overflow"));
      auto rel = backup_relative_path(folder, child);
      if (!rel) {
        // The unsafe path was found in the backup, not in the profile, so it is reported as bad
        // backup metadata. Other errors pass unchanged.
        if (rel.error().kind() == UpdateError::Kind::UnsafeProfilePath) return unexpected(invalid("invalid backup path"));
        return unexpected(std::move(rel).error());
      }
      if (S_ISLNK(status->st_mode)) return unexpected(invalid(messages.link));
      if (S_ISDIR(status->st_mode)) {
        tree.directories.insert(*rel);
        pending.push_back(child);
      } else if (S_ISREG(status->st_mode)) {
        auto const size = static_cast<std::uint64_t>(status->st_size);
        if (__builtin_add_overflow(total, size, &total)) return unexpected(invalid("backup size overflow"));
        // Without hashing the digest stays empty. Such a tree serves for its names only, since its
        // files would not equal records that carry a hash.
        SnapshotFile file{"", size};
        if (hash_files) {
          auto digest = hash_regular_file(child);
          if (!digest) return unexpected(std::move(digest).error());
          file.sha256 = std::move(*digest);
        }
        tree.files.emplace(std::move(*rel), std::move(file));
      } else {
        return unexpected(invalid(messages.special));
      }
    }
  }
  return tree;
}

// Checks the entries one by one and gathers in `seen` each path they account for, then requires
// the folder to hold exactly those paths. For a folder entry "a" with one file "b", `seen` gains
// "a" and "a/b"; a stray "a/c" fails the comparison of that entry, and a stray "d" beside "a"
// fails the last one.
Result<void, UpdateError> verify_older_format(std::string const& backup_folder, ProfileSnapshot const& snapshot) {
  std::set<std::string> seen{kSnapshotFile};
  std::uint64_t entry_count = 0;
  std::uint64_t byte_total = 0;
  // The two totals are compared with nothing on disk. They exist to refuse a snapshot whose counts
  // or sizes do not fit in 64 bits when added up.
  auto const add_count = [&](std::uint64_t n) -> Result<void, UpdateError> {
    if (__builtin_add_overflow(entry_count, n, &entry_count)) return unexpected(invalid("backup entry count overflow"));
    return {};
  };
  auto const add_bytes = [&](std::uint64_t n) -> Result<void, UpdateError> {
    if (__builtin_add_overflow(byte_total, n, &byte_total)) return unexpected(invalid("backup size overflow"));
    return {};
  };
  for (auto const name : kProfileEntries) {
    if (name == kCatalogueOnlyEntry) continue;
    auto const key = std::string(name);
    auto const path = join_path(backup_folder, name);
    // at() relies on verify_profile_backup having found each expected name in the snapshot. The
    // entry skipped above is the one that has no key here.
    auto const& entry = snapshot.entries.at(key);
    // Asked before the entry is examined, so a mount is refused even where the snapshot records
    // the entry as absent.
    auto mounted = first_mount_point(backup_folder, path);
    if (!mounted) return unexpected(std::move(mounted).error());
    if (*mounted) return unexpected(mount_in_backup());
    // Nothing is added to `seen` for an absent entry, not even the folders above it. Such a folder
    // left in the backup fails the final comparison unless another entry accounts for it.
    if (!entry) {
      auto exists = path_exists(path);
      if (!exists) return unexpected(std::move(exists).error());
      if (*exists) return unexpected(invalid("backup contains an entry recorded as absent"));
      continue;
    }
    // The folders above a nested entry ("cloud-storage") belong to it.
    auto const names = path_names(name);
    std::string prefix;
    // Stops before the last name: "a/b/c" adds "a" and then "a/b". The entry's own path is added
    // only once its content has been proven.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      prefix = prefix.empty() ? std::string(names[i]) : join_path(prefix, names[i]);
      seen.insert(prefix);
    }
    if (auto const* file = std::get_if<FileSnapshot>(&*entry)) {
      if (!is_sha256_hex(file->sha256)) return unexpected(invalid("invalid backup hash"));
      MB_TRY(add_count(1));
      MB_TRY(add_bytes(file->bytes));
      auto status = status_of(path);
      if (!status) return unexpected(std::move(status).error());
      // Type and size come before the hash, so a truncated file is refused without being read.
      if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) != file->bytes) {
        return unexpected(invalid("backup file is incomplete"));
      }
      auto digest = hash_regular_file(path);
      if (!digest) return unexpected(std::move(digest).error());
      if (*digest != file->sha256) return unexpected(invalid("backup file is incomplete"));
      seen.insert(key);
    } else if (auto const* directory = std::get_if<DirectorySnapshot>(&*entry)) {
      auto status = status_of(path);
      if (!status) return unexpected(std::move(status).error());
      if (!S_ISDIR(status->st_mode)) return unexpected(invalid("backup directory is incomplete"));
      std::uint64_t sum = 0;
      // The records are validated before the folder is read, so a malformed hash is reported as
      // such and not as a mismatch with the disk.
      for (auto const& [rel, record] : directory->files) {
        if (!is_sha256_hex(record.sha256)) return unexpected(invalid("invalid backup hash"));
        if (__builtin_add_overflow(sum, record.bytes, &sum)) return unexpected(invalid("backup size overflow"));
      }
      MB_TRY(add_bytes(sum));
      MB_TRY(add_count(directory->files.size()));
      MB_TRY(add_count(directory->directories.size()));
      // One more for the entry's own folder, which its record does not list.
      MB_TRY(add_count(1));
      auto tree = collect_tree(path, {"backup contains a reparse point", "backup contains a special file"}, true);
      if (!tree) return unexpected(std::move(tree).error());
      // Equality works both ways: a missing file, an extra one, another size or hash, and a
      // missing or extra empty folder all fail here.
      if (tree->files != directory->files || tree->directories != directory->directories) {
        return unexpected(invalid("backup directory inventory mismatch"));
      }
      seen.insert(key);
      for (auto const& [rel, record] : directory->files) seen.insert(key + "/" + rel);
      for (auto const& rel : directory->directories) seen.insert(key + "/" + rel);
    } else {
      // An indexed folder keeps its list in the catalogue, and a backup checked here has none to
      // look in.
      return unexpected(invalid("missing backup catalog"));
    }
  }
  // The contents have been compared above, so this pass skips hashing and gathers names only. It
  // finds what lies outside every entry.
  auto whole = collect_tree(backup_folder,
                            {"backup contains a symlink or special file", "backup contains a symlink or special file"},
                            false);
  if (!whole) return unexpected(std::move(whole).error());
  std::set<std::string> found(whole->directories);
  for (auto const& [rel, record] : whole->files) found.insert(rel);
  if (found != seen) return unexpected(invalid("backup inventory mismatch"));
  return {};
}

}  // namespace

// "+7" and "007" both give 7. A lone "+" is empty once the sign is removed, and "++7" fails at the
// second sign.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Either step can overflow: 18446744073709551615 is the largest value accepted, and with a
    // final 6 in place of the 5 the multiplication still fits but the addition does not.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

bool is_owned_backup_path(ProfileSnapshot const& snapshot, std::string_view rel) {
  for (auto const& [name, entry] : snapshot.entries) {
    if (!entry) continue;
    if (name == rel) return true;
    // With an entry "abc/d", "abc" is owned as the folder above it, while "ab" is not, because the
    // next character is no slash. The size test comes first so that the index stays inside the
    // name.
    if (name.size() > rel.size() && name.starts_with(rel) && name[rel.size()] == '/') return true;
    // What lies inside a folder is owned only when the entry is indexed; the folder itself was
    // matched by name above.
    if (std::holds_alternative<IndexedDirectorySnapshot>(*entry) && rel.size() > name.size() &&
        rel.starts_with(name) && rel[name.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool is_owned_mount_point_path(ProfileSnapshot const& snapshot, std::string_view rel) {
  for (auto const& [name, entry] : snapshot.entries) {
    if (name == rel) return !entry;  // nothing of a mounted entry is in the backup
    // Tested without asking whether the entry is present. For an absent entry "a/b", "a" is
    // accepted here, though is_owned_backup_path refuses it.
    if (name.size() > rel.size() && name.starts_with(rel) && name[rel.size()] == '/') return true;
    if (entry && std::holds_alternative<IndexedDirectorySnapshot>(*entry) && rel.size() > name.size() &&
        rel.starts_with(name) && rel[name.size()] == '/') {
      return true;
    }
  }
  return false;
}

Result<void, UpdateError> check_packed_row(std::string_view path, std::string_view bytes, std::string_view hash,
                                           std::optional<std::string> const& data, ProfileSnapshot const& snapshot) {
  // The path must come out unchanged when rebuilt from its names, because rows, entries and disk
  // paths are matched as plain text.
  std::string rejoined;
  for (auto const name : path_names(path)) {
    if (!rejoined.empty()) rejoined += '/';
    rejoined += name;
  }
  if (!is_portable_relative_path(path) || rejoined != path) {
    return unexpected(invalid("unowned or unsafe packed backup path"));
  }
  // Narrower than is_owned_backup_path: a packed file must lie strictly inside an indexed folder,
  // so neither an entry itself nor a folder above one can be packed.
  bool owned = false;
  for (auto const& [name, entry] : snapshot.entries) {
    if (entry && std::holds_alternative<IndexedDirectorySnapshot>(*entry) && path.size() > name.size() &&
        path.starts_with(name) && path[name.size()] == '/') {
      owned = true;
      break;
    }
  }
  if (!owned) return unexpected(invalid("unowned or unsafe packed backup path"));
  if (!data) return unexpected(invalid("invalid or oversized packed backup data"));
  auto const size = parse_decimal_u64(bytes);
  // The order matters: data over the cap is refused before it is hashed, and the parsed size is
  // read only once it is known to exist.
  if (data->size() > kMaxPackedFile || !size || *size != data->size() || !is_sha256_hex(hash) ||
      sha256_hex(std::string_view(*data)) != hash) {
    return unexpected(invalid("packed backup file is incomplete or changed"));
  }
  return {};
}

// The catalogue is opened as a database only after its size and hash match the snapshot, so what
// its rows say rests on the snapshot's own record. The steps after that add to one count, which
// must end at the number of rows.
Result<void, UpdateError> verify_backup_catalogue(std::string const& backup_folder, ProfileSnapshot const& snapshot) {
  if (!snapshot.catalog) return unexpected(invalid("missing backup catalog"));
  auto const& catalog = *snapshot.catalog;
  auto const catalogue_path = join_path(backup_folder, kCatalogueFile);
  auto status = status_of(catalogue_path);
  if (!status) return unexpected(std::move(status).error());
  if (!S_ISREG(status->st_mode) || !is_sha256_hex(catalog.sha256) ||
      static_cast<std::uint64_t>(status->st_size) != catalog.bytes) {
    return unexpected(invalid("backup inventory is incomplete or changed"));
  }
  auto digest = hash_regular_file(catalogue_path);
  if (!digest) return unexpected(std::move(digest).error());
  if (*digest != catalog.sha256) return unexpected(invalid("backup inventory is incomplete or changed"));

  auto reader = open_catalogue_read_only(catalogue_path, CatalogueReadPurpose::verify);
  if (!reader) return unexpected(std::move(reader).error());
  auto application_id = reader->application_id();
  if (!application_id) return unexpected(std::move(application_id).error());
  auto user_version = reader->user_version();
  if (!user_version) return unexpected(std::move(user_version).error());
  // A negative version wraps far past the current one.
  auto const version = static_cast<std::uint32_t>(*user_version);
  // A version this code can read is not enough; it must also be the one the snapshot recorded,
  // since the version decides below how packed rows and mount points are treated.
  if (*application_id != kCatalogueApplicationId || version < kFirstCatalogueVersion ||
      version > kMountRowsCatalogueVersion || version != catalog.version) {
    return unexpected(invalid("unsupported backup inventory"));
  }
  auto mounts = reader->mount_point_paths();
  if (!mounts) return unexpected(std::move(mounts).error());
  // Rows of the inventory in version 3, counted with it; else rows of their
  // own table, which no item of the backup may share.
  bool const mounts_in_inventory = version == kMountRowsCatalogueVersion;
  auto rows = reader->row_count();
  if (!rows) return unexpected(std::move(rows).error());
  // The sign is tested before the cast, which would turn -1 into a huge number. This same row
  // total is what the final count must reach.
  if (*rows < 0 || static_cast<std::uint64_t>(*rows) != catalog.records) {
    return unexpected(invalid("backup inventory count mismatch"));
  }
  // Lookups by path take one row as the answer, and the final count takes each row for a separate
  // item. A repeated packed row would otherwise be counted twice and could stand in for a missing
  // file.
  auto duplicate = reader->duplicate_path();
  if (!duplicate) return unexpected(std::move(duplicate).error());
  if (*duplicate) return unexpected(invalid("duplicate backup inventory path"));

  // Goes from the snapshot to the catalogue, without hashing entries on disk. The walk below then
  // goes from the disk to the catalogue.
  for (auto const& [name, entry] : snapshot.entries) {
    auto const path = join_path(backup_folder, name);
    if (!entry) {
      auto exists = path_exists(path);
      if (!exists) return unexpected(std::move(exists).error());
      if (*exists) return unexpected(invalid("backup contains an entry recorded as absent"));
    } else if (auto const* file = std::get_if<FileSnapshot>(&*entry)) {
      auto row = reader->row_of(name);
      if (!row) return unexpected(std::move(row).error());
      if (!*row) return unexpected(catalogue_no_row_error());
      // Sizes are compared as text here, so a file of 5 bytes needs the row "5"; "+5" or "05"
      // fails, although parse_decimal_u64 would accept both.
      if ((*row)->kind != "file" || (*row)->bytes != std::to_string(file->bytes) || (*row)->hash != file->sha256) {
        return unexpected(invalid("backup root file record mismatch"));
      }
    } else if (std::holds_alternative<DirectorySnapshot>(*entry)) {
      // A folder entry with its own file lists belongs to the format without a catalogue, so one
      // snapshot may not hold both kinds.
      return unexpected(invalid("mixed backup formats"));
    } else {
      auto kind = reader->kind_of(name);
      if (!kind) return unexpected(std::move(kind).error());
      if (!*kind) return unexpected(catalogue_no_row_error());
      if (**kind != "directory") return unexpected(invalid("backup directory record mismatch"));
    }
  }

  // The number of rows accounted for so far, by the walk, the packed rows and, where they share
  // the inventory, the mount points.
  std::int64_t count = 0;
  auto const count_one = [&]() -> Result<void, UpdateError> {
    if (__builtin_add_overflow(count, 1, &count)) return unexpected(invalid("backup count overflow"));
    return {};
  };
  // Run for each item the walk meets. It returns `enter` for a matched folder so that its content
  // is checked too, and `skip` for a file.
  auto const check_entry = [&](WalkChild const& walked, std::string const& rel,
                               struct stat const& child_status) -> Result<WalkNext, UpdateError> {
    if (walked.mount_point) return unexpected(mount_in_backup());
    auto const& child = walked.path;
    auto const mode = child_status.st_mode;
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return unexpected(invalid("backup contains a symlink or special file"));
    // The backup's own two files have no row to match and are not counted. A folder under either
    // name is refused.
    if (rel == kSnapshotFile || rel == kCatalogueFile) {
      if (S_ISREG(mode)) return WalkNext::skip;
      return unexpected(invalid("invalid backup metadata file"));
    }
    if (!is_owned_backup_path(snapshot, rel)) return unexpected(invalid("unowned path in backup inventory"));
    auto row = reader->row_of(rel);
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return unexpected(invalid("extra file or directory in backup"));
    auto const& record = **row;
    if (S_ISDIR(mode)) {
      // A folder's row must carry the size "0" and an empty hash, so a file's row cannot pass for
      // a folder.
      if (record.kind != "directory" || record.bytes != "0" || !record.hash.empty()) {
        return unexpected(invalid("invalid backup directory record"));
      }
      MB_TRY(count_one());
      return WalkNext::enter;
    }
    auto const size = parse_decimal_u64(record.bytes);
    // A row whose size or hash form is already wrong is refused before the file is read.
    if (record.kind != "file" || !size || *size != static_cast<std::uint64_t>(child_status.st_size) ||
        !is_sha256_hex(record.hash)) {
      return unexpected(invalid("backup file is incomplete or changed"));
    }
    auto file_digest = hash_regular_file(child);
    if (!file_digest) return unexpected(std::move(file_digest).error());
    if (*file_digest != record.hash) return unexpected(invalid("backup file is incomplete or changed"));
    MB_TRY(count_one());
    return WalkNext::skip;
  };
  MB_TRY(walk_folder(backup_folder, backup_folder, check_entry));

  if (version >= kPackedCatalogueVersion) {
    auto const check_row = [&](CatalogueReader::PackedRow const& row) -> Result<void, UpdateError> {
      MB_TRY(check_packed_row(row.path, row.bytes, row.hash, row.data, snapshot));
      auto const on_disk = join_path(backup_folder, row.path);
      // A packed file lives in the catalogue alone. If the walk had counted the same path on disk,
      // counting it again here could hide a missing item.
      auto exists = path_exists(on_disk);
      if (!exists) return unexpected(std::move(exists).error());
      if (*exists) return unexpected(invalid("packed backup path also exists on disk"));
      auto const parent = parent_folder(on_disk);
      if (parent.empty() || parent == ".") return unexpected(invalid("invalid packed backup parent"));
      // Packing covers files, not the folders above them: the parent must be on disk, where the
      // walk has matched it with its own row.
      auto parent_status = status_of(parent);
      if (!parent_status) return unexpected(std::move(parent_status).error());
      if (!S_ISDIR(parent_status->st_mode)) return unexpected(invalid("missing packed backup parent"));
      return count_one();
    };
    if (auto checked = reader->for_each_packed_row(check_row); !checked) return checked;
  }
  for (auto const& path : *mounts) {
    std::string rejoined;
    for (auto const name : path_names(path)) {
      // Refused by name because ownership is a test of the path's beginning: with an indexed entry
      // "a", "a/../x" starts with "a/" and would pass. The portable path rule for packed rows is
      // not applied to mount points.
      if (name == "..") return unexpected(invalid("unowned or unsafe mount point path"));
      if (!rejoined.empty()) rejoined += '/';
      rejoined += name;
    }
    if (rejoined != path || !is_owned_mount_point_path(snapshot, path)) {
      return unexpected(invalid("unowned or unsafe mount point path"));
    }
    if (mounts_in_inventory) {
      // The walk above refused an item of the backup at a mount point's path.
      MB_TRY(count_one());
      continue;
    }
    // Unlisted, the path has nothing on disk either: the walk refused any
    // item without its row, and a packed row without its folder.
    auto row = reader->row_of(path);
    if (!row) return unexpected(std::move(row).error());
    if (*row) return unexpected(invalid("mount point also listed in backup inventory"));
  }
  // Each counted item had a row and no path repeats, so equal numbers mean that no row is left
  // over. With 10 rows, 6 items walked, 3 packed and 1 mount point in the inventory pass; if one
  // walked file is gone, the count is 9 and the backup is refused.
  if (count != *rows) return unexpected(invalid("missing backup file or directory"));
  // The result of closing is the result of the whole check, so a failure there also fails the
  // backup.
  return reader->close();
}

Result<ProfileSnapshot, UpdateError> verify_profile_backup(std::string const& backup_folder) {
  auto status = status_of(backup_folder);
  if (!status) return unexpected(std::move(status).error());
  if (!S_ISDIR(status->st_mode)) return unexpected(invalid("invalid profile backup directory"));
  auto snapshot = read_snapshot(backup_folder);
  if (!snapshot) return unexpected(std::move(snapshot).error());

  std::size_t expected = 0;
  // Finding every expected name and then comparing the sizes proves the two sets equal: with 5
  // expected and all present, a sixth entry can only be one that does not belong. Both format
  // checks run after this.
  for (auto const name : kProfileEntries) {
    if (!counts_entry(*snapshot, name)) continue;
    ++expected;
    if (!snapshot->entries.contains(std::string(name))) {
      return unexpected(invalid("incomplete profile backup snapshot"));
    }
  }
  if (snapshot->entries.size() != expected) return unexpected(invalid("incomplete profile backup snapshot"));

  if (snapshot->catalog) {
    MB_TRY(verify_backup_catalogue(backup_folder, *snapshot));
  } else {
    MB_TRY(verify_older_format(backup_folder, *snapshot));
  }
  // Hands back the snapshot that was just checked, so the caller need not read the file a second
  // time.
  return snapshot;
}

// The comparison with the expected entry names belongs to verify_profile_backup and is not made
// here, so a caller should not count on a given entry being present.
Result<ProfileSnapshot, UpdateError> read_profile_snapshot(std::string const& backup_folder) {
  return read_snapshot(backup_folder);
}

}  // namespace mb::updates
