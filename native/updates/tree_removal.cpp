#include "updates/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "updates/path_walk.h"

namespace mb::updates {
namespace {

UpdateError io_error() { return UpdateError::io(last_os_error()); }

Result<std::vector<std::string>, UpdateError> child_names(int folder) {
  auto names = folder_names(folder);
  if (!names) return unexpected(UpdateError::io(names.error()));
  return std::move(*names);
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(Identity const&) const = default;
};

Result<Identity, UpdateError> identity_of(int folder) {
  auto status = fd_status(folder);
  if (!status) return unexpected(UpdateError::io(status.error()));
  return Identity{status->st_dev, status->st_ino};
}

// A folder being emptied: its name in the folder above, who it is, the
// names of its children not yet removed, and whether a mount point below it
// stays (and with it the folder).
struct Level {
  std::string name;
  Identity identity;
  std::vector<std::string> names;
  std::size_t next = 0;
  bool keeps_mount = false;
};

// The path of `name` in the folder of the top level, for naming it.
std::string path_in(std::string const& top, std::vector<Level> const& levels, std::string const& name) {
  std::string path = top;
  for (std::size_t i = 1; i < levels.size(); ++i) path = join_path(path, levels[i].name);
  return join_path(path, name);
}

// Opens the folder `name` in `at` without following a link, gives its owner
// its rights, and reads who it is and what it holds; recorded as a new level.
Result<Fd, UpdateError> enter_folder(int at, std::string const& name, std::vector<Level>& levels,
                                     std::string level_name) {
  auto opened = open_file_at(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return unexpected(UpdateError::io(opened.error()));
  MB_TRY(open_up_folder(opened->get()));
  auto identity = identity_of(opened->get());
  if (!identity) return unexpected(std::move(identity).error());
  auto names = child_names(opened->get());
  if (!names) return unexpected(std::move(names).error());
  levels.push_back({std::move(level_name), *identity, std::move(*names)});
  return std::move(*opened);
}

}  // namespace

Result<void, UpdateError> open_up_folder(int folder) {
  auto status = fd_status(folder);
  if (!status) return unexpected(UpdateError::io(status.error()));
  if ((status->st_mode & S_IRWXU) == S_IRWXU) return {};
  if (::fchmod(folder, (status->st_mode & 07777) | S_IRWXU) != 0) return unexpected(io_error());
  return {};
}

// Depth first without recursion. Only the folder being emptied is held open
// (plus one listing or parent for a moment): descriptors per level would
// run out on a deep tree. Going back up opens "..", which is checked to be
// the folder that was entered, so a tree moved meanwhile stops the removal.
// A mount point is never entered: it stays, and so do the folders above it.
Result<bool, UpdateError> remove_folder_contents(int folder, std::string const& path, MountsLeftAlone& left_alone) {
  std::vector<Level> levels;
  auto top = enter_folder(folder, ".", levels, "");
  if (!top) return unexpected(std::move(top).error());
  auto const mount = mount_id_at(folder, "", AT_EMPTY_PATH);
  if (!mount) return unexpected(std::move(mount).error());
  Fd current = std::move(*top);
  while (true) {
    auto& level = levels.back();
    if (level.next == level.names.size()) {
      if (levels.size() == 1) return !level.keeps_mount;
      auto parent = open_file_at(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!parent) return unexpected(UpdateError::io(parent.error()));
      auto parent_identity = identity_of(parent->get());
      if (!parent_identity) return unexpected(std::move(parent_identity).error());
      if (!(*parent_identity == levels[levels.size() - 2].identity)) return unexpected(UpdateError::io_errno(ENOENT));
      current = std::move(*parent);
      std::string const name = std::move(level.name);
      bool const keeps_mount = level.keeps_mount;
      levels.pop_back();
      if (keeps_mount) {
        levels.back().keeps_mount = true;
        continue;
      }
      if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) return unexpected(io_error());
      continue;
    }
    std::string const& name = level.names[level.next++];
    auto const item = mounted_item_at(current.get(), name.c_str());
    if (!item) {
      if (item.error().code == ENOENT) continue;  // gone already
      return unexpected(UpdateError::io(item.error()));
    }
    if (item->mount != *mount || (left_alone.keeps_any() && left_alone.kept(path_in(path, levels, name)))) {
      left_alone.add(path_in(path, levels, name));
      level.keeps_mount = true;
      continue;
    }
    if (!item->folder) {
      if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) return unexpected(io_error());
      continue;
    }
    // `level` and `name` are not used once the level below is recorded.
    auto child = enter_folder(current.get(), name, levels, name);
    if (!child) return unexpected(std::move(child).error());
    current = std::move(*child);
  }
}

Result<void, UpdateError> remove_tree(std::string const& path, MountsLeftAlone& left_alone) {
  auto mounted = first_mount_point(parent_folder(path), path);
  if (!mounted) return unexpected(std::move(mounted).error());
  if (*mounted) {
    left_alone.add(path);
    return {};
  }
  bool emptied = false;
  {
    auto folder = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) return unexpected(UpdateError::io(folder.error()));
    auto removed = remove_folder_contents(folder->get(), path, left_alone);
    if (!removed) return unexpected(std::move(removed).error());
    emptied = *removed;
  }
  if (emptied && ::rmdir(path.c_str()) != 0) return unexpected(io_error());
  return {};
}

}  // namespace mb::updates
