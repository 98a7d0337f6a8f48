#include "updates/mount_points.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>

#include "updates/path_walk.h"

namespace mb::updates {

namespace {

struct MountOf {
  std::uint64_t id = 0;
  bool folder = false;
};

// 0 with the mount, or the errno of the failing query.
int query_mount(int folder, char const* name, int flags, MountOf& mount) {
  struct statx status {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | flags, STATX_MNT_ID | STATX_TYPE, &status) != 0) {
    return errno;
  }
  mount.id = (status.stx_mask & STATX_MNT_ID) != 0
                 ? status.stx_mnt_id
                 : static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
  mount.folder = S_ISDIR(status.stx_mode);
  return 0;
}

}  // namespace

Result<std::uint64_t, UpdateError> mount_id_at(int folder, char const* name, int flags) {
  MountOf mount;
  if (int const failed = query_mount(folder, name, flags, mount); failed != 0) {
    return unexpected(UpdateError::io_errno(failed));
  }
  return mount.id;
}

Result<std::optional<std::string>, UpdateError> first_mount_point(std::string const& root, std::string const& path) {
  auto const root_names = path_names(root);
  auto const names = path_names(path);
  auto above = mount_id_at(AT_FDCWD, root.c_str());
  if (!above) return unexpected(std::move(above).error());
  std::string prefix = root;
  for (std::size_t i = root_names.size(); i < names.size(); ++i) {
    prefix = join_path(prefix, names[i]);
    MountOf mount;
    if (int const failed = query_mount(AT_FDCWD, prefix.c_str(), 0, mount); failed != 0) {
      if (failed == ENOENT) return std::optional<std::string>();
      return unexpected(UpdateError::io_errno(failed));
    }
    if (mount.id != *above) return std::optional<std::string>(prefix);
    // Past a link or a file the way leads through no folder of the profile:
    // what lies there is its callers' to refuse.
    if (!mount.folder) return std::optional<std::string>();
  }
  return std::optional<std::string>();
}

void MountsLeftAlone::add(std::string const& path) {
  if (!named_.insert(path).second) return;
  std::fprintf(stderr, "Mount point left alone: %s\n", path.c_str());
  std::fflush(stderr);
}

}  // namespace mb::updates
