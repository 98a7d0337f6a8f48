#include "updates/backup/folder_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/backup/backup_create.h"
#include "updates/backup/backup_verify.h"
#include "updates/backup/profile_backup.h"
#include "updates/backup/profile_backup_fs.h"
#include "updates/mount_points.h"
#include "updates/path_walk.h"
#include "updates/tree_removal.h"

namespace mb::updates {
namespace {

UpdateError invalid(std::string message) { return UpdateError::invalid_metadata(std::move(message)); }
UpdateError io_error() { return UpdateError::io(last_os_error()); }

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
// appears on the path meanwhile never receives it. False when something is
// at the name already.
template <class Write>
Result<bool, UpdateError> create_restored_file(int folder, std::string const& name, Write const& write) {
  auto file = open_file_at(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kRestoredFileMode);
  if (!file) {
    if (file.error().code == EEXIST) return false;
    return unexpected(UpdateError::io(file.error()));
  }
  auto written = write(file->get());
  if (!written) return unexpected(std::move(written).error());
  if (auto synced = sync_file(file->get()); !synced) return unexpected(UpdateError::io(synced.error()));
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return unexpected(io_error());
  auto read_back = read_hashing(file->get(), [](ByteView) -> Result<void, UpdateError> { return {}; });
  if (!read_back) return unexpected(std::move(read_back).error());
  if (read_back->bytes != written->bytes || read_back->sha256 != written->sha256) {
    return unexpected(invalid("profile restore copy mismatch"));
  }
  return true;
}

// Copies a file of the backup into the open output file.
Result<CopiedFile, UpdateError> copy_backup_file(std::string const& source, int output) {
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
}

// Puts a folder entry back: one pass over the backup's tree and its packed
// rows together, in the catalogue's path order. Each folder is opened once,
// relative to the one above it; through that descriptor what the trial left
// in it is removed (but the sub-folders the backup holds, which are entered
// in turn) and the backup's files are written. A mount that comes on a
// folder afterwards hides what was restored there but costs none of it; one
// found on a folder when it is reached is left alone, untouched.
class FolderEntryRestore {
 public:
  // `parent` is the open folder that holds the entry's folder.
  FolderEntryRestore(int parent, std::uint64_t mount, ProfileSnapshot const& snapshot, MountsLeftAlone& left_alone)
      : parent_(parent), mount_(mount), snapshot_(snapshot), left_alone_(left_alone) {}

  // `folder` is the entry's folder `name` of the parent, checked on the
  // profile's mount.
  Result<void, UpdateError> run(int folder, std::string const& name, std::string const& path,
                                std::string const& source, std::string const& backup_folder,
                                std::string const& entry, bool packed) {
    MB_TRY(enter_open(std::nullopt, folder, path, source, name));
    if (packed) {
      auto reader = open_catalogue_read_only(join_path(backup_folder, kCatalogueFile), CatalogueReadPurpose::restore);
      if (!reader) return unexpected(std::move(reader).error());
      auto const prefix = entry + "/";
      auto const write_row = [&](CatalogueReader::PackedRow const& row) -> Result<void, UpdateError> {
        MB_TRY(check_packed_row(row.path, row.bytes, row.hash, row.data, snapshot_));
        if (!row.path.starts_with(prefix)) return unexpected(invalid("packed backup escaped restore root"));
        return write_packed(row, std::string_view(row.path).substr(prefix.size()));
      };
      MB_TRY(reader->for_each_packed_row_under(entry, write_row));
      MB_TRY(reader->close());
    }
    while (!levels_.empty()) {
      MB_TRY(run_until(levels_.size() - 1, std::nullopt));
      MB_TRY(leave());
    }
    return {};
  }

  // A recorded item could not be put back where the rollback had cleared or
  // made its place: the backup must stay.
  bool incomplete() const { return incomplete_; }

 private:
  struct Item {
    std::string name;
    bool folder = false;
    std::string key;  // path order: a folder's items follow it as "name/..."
  };
  static bool before(Item const& a, Item const& b) { return a.key < b.key; }
  struct Level {
    std::optional<Fd> owned;  // none for the entry's folder
    int fd = -1;              // -1: a mount point left alone
    std::string name;
    std::string path;
    std::string source;
    std::vector<Item> items;  // in path order
    std::size_t next = 0;
    std::set<std::string> found_mounted;  // mount points when first met here
  };

  Result<std::vector<Item>, UpdateError> backup_items(std::string const& source) {
    auto names = list_folder(source);
    if (!names) return unexpected(std::move(names).error());
    std::vector<Item> items;
    items.reserve(names->size());
    for (auto& name : *names) {
      auto status = status_of(join_path(source, name));
      if (!status) return unexpected(std::move(status).error());
      auto const mode = status->st_mode;
      if (S_ISLNK(mode)) return unexpected(invalid("reparse point in app-owned data"));
      if (!S_ISREG(mode) && !S_ISDIR(mode)) return unexpected(invalid("special file in app-owned data"));
      bool const folder = S_ISDIR(mode);
      auto key = folder ? name + "/" : name;
      items.push_back({std::move(name), folder, std::move(key)});
    }
    std::sort(items.begin(), items.end(), before);
    return items;
  }

  // Removes from the open folder of `level` everything but mount points and
  // the sub-folders the backup holds.
  Result<void, UpdateError> clear(Level& level) {
    auto names = folder_names(level.fd);
    if (!names) return unexpected(UpdateError::io(names.error()));
    for (auto const& name : *names) {
      auto const path = join_path(level.path, name);
      auto item = mounted_item_at(level.fd, name.c_str());
      if (!item) {
        if (item.error().code == ENOENT) continue;
        return unexpected(UpdateError::io(item.error()));
      }
      if (item->mount != mount_ || (left_alone_.keeps_any() && left_alone_.kept(path))) {
        left_alone_.add(path);
        level.found_mounted.insert(name);
        continue;
      }
      if (item->folder) {
        if (std::binary_search(level.items.begin(), level.items.end(), Item{name, true, name + "/"}, before)) continue;
        MB_TRY(remove_tree_at(level.fd, name, path, mount_, left_alone_));
        continue;
      }
      if (::unlinkat(level.fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EBUSY) return unexpected(io_error());
      left_alone_.add(path);  // a file mounted over it since it was asked: nothing was removed
      level.found_mounted.insert(name);
    }
    return {};
  }

  Result<void, UpdateError> enter_open(std::optional<Fd> owned, int fd, std::string path, std::string source,
                                       std::string name) {
    // The folder may be one the trial kept or made read-only: it gets the
    // mode of a new one.
    if (::fchmod(fd, kRestoredFolderMode) != 0) return unexpected(io_error());
    auto items = backup_items(source);
    if (!items) return unexpected(std::move(items).error());
    Level level{std::move(owned), fd, std::move(name), std::move(path), std::move(source), std::move(*items), 0, {}};
    MB_TRY(clear(level));
    levels_.push_back(std::move(level));
    return {};
  }

  // Enters the sub-folder `name` of the top level, made when missing.
  Result<void, UpdateError> enter(std::string const& name) {
    auto& parent = levels_.back();
    auto path = join_path(parent.path, name);
    auto source = join_path(parent.source, name);
    if (left_alone_.keeps_any() && left_alone_.kept(path)) {
      left_alone_.add(path);
      levels_.push_back(Level{std::nullopt, -1, name, std::move(path), std::move(source), {}, 0, {}});
      return {};
    }
    bool const made = ::mkdirat(parent.fd, name.c_str(), kRestoredFolderMode) == 0;
    if (!made && errno != EEXIST) return unexpected(io_error());
    auto folder = open_on_mount(parent.fd, name, O_RDONLY | O_DIRECTORY, mount_);
    if (!folder) return unexpected(UpdateError::io(folder.error()));
    if (!*folder) {
      // Left alone untouched, unless the rollback made it: then what the
      // backup holds for it is nowhere in the profile.
      left_alone_.add(path);
      if (made) incomplete_ = true;
      levels_.push_back(Level{std::nullopt, -1, name, std::move(path), std::move(source), {}, 0, {}});
      return {};
    }
    int const fd = (**folder).get();
    return enter_open(std::move(*folder), fd, std::move(path), std::move(source), name);
  }

  // Ends the top level; a mount that came on its folder since, the entry's
  // own folder included, is named.
  Result<void, UpdateError> leave() {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    if (level.fd < 0) return {};
    auto item = mounted_item_at(levels_.empty() ? parent_ : levels_.back().fd, level.name.c_str());
    if (!item) {
      if (item.error().code == ENOENT) return {};
      return unexpected(UpdateError::io(item.error()));
    }
    if (item->mount != mount_) left_alone_.add(level.path);
    return {};
  }

  // Writes a file at `name` of the top level. Something there is a mount
  // point (left alone) or what a mount hid at clearing: that goes first.
  template <class Write>
  Result<void, UpdateError> restore_file(std::string const& name, Write const& write) {
    auto& level = levels_.back();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto created = create_restored_file(level.fd, name, write);
      if (!created) return unexpected(std::move(created).error());
      if (*created) return {};
      auto const path = join_path(level.path, name);
      auto item = mounted_item_at(level.fd, name.c_str());
      if (!item) {
        if (item.error().code == ENOENT) continue;
        return unexpected(UpdateError::io(item.error()));
      }
      if (item->mount != mount_ || attempt == 1) {
        left_alone_.add(path);
        if (!level.found_mounted.contains(name)) incomplete_ = true;
        return {};
      }
      if (item->folder) {
        MB_TRY(remove_tree_at(level.fd, name, path, mount_, left_alone_));
      } else if (::unlinkat(level.fd, name.c_str(), 0) != 0 && errno != ENOENT && errno != EBUSY) {
        return unexpected(io_error());
      }
    }
    incomplete_ = true;  // something keeps coming back at the name
    return {};
  }

  Result<void, UpdateError> restore_copy(std::string const& name) {
    auto const source = join_path(levels_.back().source, name);
    return restore_file(name, [&](int output) { return copy_backup_file(source, output); });
  }

  // Restores the items of level `depth` that come before `limit` in path
  // order (all with none), each folder among them with all it holds.
  Result<void, UpdateError> run_until(std::size_t depth, std::optional<std::string> const& limit) {
    while (true) {
      auto& top = levels_.back();
      bool const at_depth = levels_.size() - 1 == depth;
      if (top.next == top.items.size()) {
        if (at_depth) return {};
        MB_TRY(leave());
        continue;
      }
      auto const& item = top.items[top.next];
      if (at_depth && limit && !(item.key < *limit)) return {};
      ++top.next;
      std::string const name = item.name;
      if (item.folder) {
        MB_TRY(enter(name));
      } else {
        MB_TRY(restore_copy(name));
      }
    }
  }

  // A packed row, `inside` its path below the entry: everything before it
  // in path order is restored first, then it is written into its folder.
  Result<void, UpdateError> write_packed(CatalogueReader::PackedRow const& row, std::string_view inside) {
    auto const parts = path_names(inside);
    if (parts.empty()) return unexpected(invalid("profile path has no parent"));
    std::size_t const parent_depth = parts.size() - 1;
    std::size_t common = 0;
    while (common + 1 < levels_.size() && common < parent_depth && levels_[common + 1].name == parts[common]) {
      ++common;
    }
    while (levels_.size() - 1 > common) {
      MB_TRY(run_until(levels_.size() - 1, std::nullopt));
      MB_TRY(leave());
    }
    for (std::size_t depth = common; depth < parent_depth; ++depth) {
      if (levels_.back().fd < 0) return {};  // below a mount point left alone
      std::string const name(parts[depth]);
      MB_TRY(run_until(depth, name + "/"));
      auto& top = levels_.back();
      if (top.next == top.items.size() || !top.items[top.next].folder || top.items[top.next].name != name) {
        return unexpected(invalid("missing packed backup parent"));
      }
      ++top.next;
      MB_TRY(enter(name));
    }
    if (levels_.back().fd < 0) return {};
    std::string const leaf(parts.back());
    MB_TRY(run_until(parent_depth, leaf));
    auto const& data = *row.data;
    return restore_file(leaf, [&](int output) -> Result<CopiedFile, UpdateError> {
      if (auto put = write_all(output, data); !put) return unexpected(UpdateError::io(put.error()));
      return CopiedFile{data.size(), row.hash};
    });
  }

  int parent_;
  std::uint64_t mount_;
  ProfileSnapshot const& snapshot_;
  MountsLeftAlone& left_alone_;
  std::vector<Level> levels_;  // from the entry's folder down; one descriptor each
  bool incomplete_ = false;
};

}  // namespace

Result<bool, UpdateError> restore_backup_file(std::string const& source, int folder, std::string const& name) {
  return create_restored_file(folder, name, [&](int output) { return copy_backup_file(source, output); });
}

Result<bool, UpdateError> restore_folder_entry(ProfileFolder const& parent, std::string const& name, int folder,
                                               std::string const& source, std::string const& backup_folder,
                                               std::string const& entry, bool packed,
                                               ProfileSnapshot const& snapshot, MountsLeftAlone& left_alone) {
  FolderEntryRestore restore(parent.fd, parent.mount, snapshot, left_alone);
  MB_TRY(restore.run(folder, name, join_path(parent.path, name), source, backup_folder, entry, packed));
  return !restore.incomplete();
}

}  // namespace mb::updates
