/*
 * Asks the kernel which mount holds an item and compares the answer with the mount expected there.
 * Every question goes through one statx call: mount_id_at narrows it to the id, open_on_mount puts
 * it to a descriptor it has just opened, and first_mount_point repeats it component by component.
 * No answer is kept between calls; MountsLeftAlone remembers just the paths it has printed.
 */
#include "updates/mount_points.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "updates/path_walk.h"

namespace mb::updates {

Result<MountedItem, OsError> mounted_item_at(int folder, char const* name, int flags) {
  struct statx status {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | flags, STATX_MNT_ID | STATX_TYPE, &status) != 0) {
    return unexpected(last_os_error());
  }
  MountedItem item;
  // stx_mask tells which fields the kernel filled in, so stx_mnt_id is read only when its bit is
  // set.
  item.mount = (status.stx_mask & STATX_MNT_ID) != 0
                   ? status.stx_mnt_id
                   : static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
  item.folder = S_ISDIR(status.stx_mode);
  return item;
}

Result<std::uint64_t, UpdateError> mount_id_at(int folder, char const* name, int flags) {
  auto item = mounted_item_at(folder, name, flags);
  if (!item) return unexpected(UpdateError::io(item.error()));
  return item->mount;
}

Result<std::optional<Fd>, OsError> open_on_mount(int folder, std::string const& name, int flags, std::uint64_t mount) {
  auto opened = open_file_at(folder, name, flags | O_NOFOLLOW);
  if (!opened) return unexpected(opened.error());
  auto item = mounted_item_at(opened->get(), "", AT_EMPTY_PATH);
  if (!item) return unexpected(item.error());
  if (item->mount != mount) return std::optional<Fd>();
  return std::optional<Fd>(std::move(*opened));
}

Result<std::optional<std::string>, UpdateError> first_mount_point(std::string const& root, std::string const& path) {
  auto const root_names = path_names(root);
  auto const names = path_names(path);
  auto above = mount_id_at(AT_FDCWD, root.c_str());
  if (!above) return unexpected(std::move(above).error());
  std::string prefix = root;
  // Only the number of root names is used, so `path` must lie under `root`: with "/d/p" and
  // "/d/p/a/b" the walk starts at index 2, "a". Equal paths run no round and give none.
  for (std::size_t i = root_names.size(); i < names.size(); ++i) {
    prefix = join_path(prefix, names[i]);
    auto item = mounted_item_at(AT_FDCWD, prefix.c_str());
    if (!item) {
      if (item.error().code == ENOENT) return std::optional<std::string>();
      return unexpected(UpdateError::io(item.error()));
    }
    if (item->mount != *above) return std::optional<std::string>(prefix);
    // Past a link or a file the way leads through no folder of the profile:
    // what lies there is its callers' to refuse.
    if (!item->folder) return std::optional<std::string>();
  }
  return std::optional<std::string>();
}

void MountsLeftAlone::add(std::string const& path) {
  if (!named_.insert(path).second) return;
  std::fprintf(stderr, "Mount point left alone: %s\n", path.c_str());
  std::fflush(stderr);
}

}  // namespace mb::updates
