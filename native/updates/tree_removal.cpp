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
// None when what it opened is not on `mount`: a mount point.
Result<std::optional<Fd>, UpdateError> enter_folder(int at, std::string const& name, std::uint64_t mount,
                                                    std::vector<Level>& levels, std::string level_name) {
  auto opened = open_on_mount(at, name, O_RDONLY | O_DIRECTORY, mount);
  if (!opened) return unexpected(UpdateError::io(opened.error()));
  if (!*opened) return std::optional<Fd>();
  int const fd = (*opened)->get();
  MB_TRY(open_up_folder(fd));
  auto identity = identity_of(fd);
  if (!identity) return unexpected(std::move(identity).error());
  auto names = child_names(fd);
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
// (plus the top one, and one listing or parent for a moment): descriptors
// per level would run out on a deep tree. Going back up opens "..", which
// is checked to be the folder that was entered; ".." leads onto whatever is
// mounted on that folder since, so when it is another the way down is taken
// again from the top, each folder checked on its descriptor. A tree moved
// meanwhile stops the removal. A mount point is never entered: it stays,
// and so do the folders above it.
Result<bool, UpdateError> remove_folder_contents(int folder, std::string const& path, std::uint64_t mount,
                                                 MountsLeftAlone& left_alone) {
  std::vector<Level> levels;
  auto top = enter_folder(folder, ".", mount, levels, "");
  if (!top) return unexpected(std::move(top).error());
  if (!*top) return false;  // `folder` itself is not on `mount`
  Fd const top_folder = std::move(**top);
  auto current_fd = open_file_at(top_folder.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!current_fd) return unexpected(UpdateError::io(current_fd.error()));
  Fd current = std::move(*current_fd);
  // The folder of level `depth` (the top is 0), reached again from the top.
  auto const descend = [&](std::size_t depth) -> Result<Fd, UpdateError> {
    auto at = open_file_at(top_folder.get(), ".", O_RDONLY | O_DIRECTORY);
    if (!at) return unexpected(UpdateError::io(at.error()));
    Fd folder_at = std::move(*at);
    for (std::size_t i = 1; i <= depth; ++i) {
      auto next = open_on_mount(folder_at.get(), levels[i].name, O_RDONLY | O_DIRECTORY, mount);
      if (!next) return unexpected(UpdateError::io(next.error()));
      if (!*next) return unexpected(UpdateError::io_errno(ENOENT));
      auto identity = identity_of((*next)->get());
      if (!identity) return unexpected(std::move(identity).error());
      if (!(*identity == levels[i].identity)) return unexpected(UpdateError::io_errno(ENOENT));
      folder_at = std::move(**next);
    }
    return folder_at;
  };
  while (true) {
    auto& level = levels.back();
    if (level.next == level.names.size()) {
      if (levels.size() == 1) return !level.keeps_mount;
      auto parent = open_file_at(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!parent) return unexpected(UpdateError::io(parent.error()));
      auto parent_identity = identity_of(parent->get());
      if (!parent_identity) return unexpected(std::move(parent_identity).error());
      if (*parent_identity == levels[levels.size() - 2].identity) {
        current = std::move(*parent);
      } else {
        auto again = descend(levels.size() - 2);
        if (!again) return unexpected(std::move(again).error());
        current = std::move(*again);
      }
      std::string const name = std::move(level.name);
      bool const keeps_mount = level.keeps_mount;
      levels.pop_back();
      if (keeps_mount) {
        levels.back().keeps_mount = true;
        continue;
      }
      if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;
      if (errno != EBUSY) return unexpected(io_error());
      // Mounted on since it was entered: it stays, emptied.
      left_alone.add(path_in(path, levels, name));
      levels.back().keeps_mount = true;
      continue;
    }
    std::string const& name = level.names[level.next++];
    auto const item = mounted_item_at(current.get(), name.c_str());
    if (!item) {
      if (item.error().code == ENOENT) continue;  // gone already
      return unexpected(UpdateError::io(item.error()));
    }
    if (item->mount != mount || (left_alone.keeps_any() && left_alone.kept(path_in(path, levels, name)))) {
      left_alone.add(path_in(path, levels, name));
      level.keeps_mount = true;
      continue;
    }
    if (!item->folder) {
      if (::unlinkat(current.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // A file mounted over it since it was asked: the kernel keeps it.
      if (errno != EBUSY) return unexpected(io_error());
      left_alone.add(path_in(path, levels, name));
      level.keeps_mount = true;
      continue;
    }
    // Entered only through a descriptor found on the same mount, whatever
    // is mounted on the path by now. `level` and `name` are not used once
    // the level below is recorded.
    auto child = enter_folder(current.get(), name, mount, levels, name);
    if (!child) return unexpected(std::move(child).error());
    if (!*child) {
      left_alone.add(path_in(path, levels, name));
      levels.back().keeps_mount = true;
      continue;
    }
    current = std::move(**child);
  }
}

Result<void, UpdateError> remove_tree_at(int parent, std::string const& name, std::string const& path,
                                         std::uint64_t mount, MountsLeftAlone& left_alone) {
  bool emptied = false;
  {
    auto folder = open_on_mount(parent, name, O_RDONLY | O_DIRECTORY, mount);
    if (!folder) return unexpected(UpdateError::io(folder.error()));
    if (!*folder) {
      left_alone.add(path);
      return {};
    }
    auto removed = remove_folder_contents((*folder)->get(), path, mount, left_alone);
    if (!removed) return unexpected(std::move(removed).error());
    emptied = *removed;
  }
  if (!emptied || ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno != EBUSY) return unexpected(io_error());
  left_alone.add(path);  // mounted on since it was opened: it stays, emptied
  return {};
}

Result<void, UpdateError> remove_tree(std::string const& path, MountsLeftAlone& left_alone) {
  auto parent = open_file(parent_folder(path), O_RDONLY | O_DIRECTORY);
  if (!parent) return unexpected(UpdateError::io(parent.error()));
  auto mount = mount_id_at(parent->get(), "", AT_EMPTY_PATH);
  if (!mount) return unexpected(std::move(mount).error());
  auto const names = path_names(path);
  if (names.empty()) return unexpected(UpdateError::io_errno(EINVAL));
  return remove_tree_at(parent->get(), std::string(names.back()), path, *mount, left_alone);
}

}  // namespace mb::updates
