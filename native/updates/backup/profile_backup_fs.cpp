#include "updates/backup/profile_backup_fs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "updates/mount_points.h"
#include "updates/path_walk.h"
#include "updates/backup/profile_backup.h"

namespace mb::updates {

Result<std::optional<struct stat>, UpdateError> status_if_present(std::string const& path) {
  auto status = link_status(path);
  if (status) return std::optional<struct stat>(*status);
  if (status.error().code == ENOENT) return std::optional<struct stat>();
  return unexpected(UpdateError::io(status.error()));
}

Result<struct stat, UpdateError> status_of(std::string const& path) {
  auto status = link_status(path);
  if (!status) return unexpected(UpdateError::io(status.error()));
  return *status;
}

Result<bool, UpdateError> path_exists(std::string const& path) {
  auto status = status_if_present(path);
  if (!status) return unexpected(std::move(status).error());
  return status->has_value();
}

Result<std::vector<std::string>, UpdateError> list_folder(std::string const& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return unexpected(UpdateError::io(fd.error()));
  auto names = folder_names(fd->get());
  if (!names) return unexpected(UpdateError::io(names.error()));
  return std::move(*names);
}

Result<void, UpdateError> make_folder(std::string const& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return unexpected(UpdateError::io(last_os_error()));
  return {};
}

Result<void, UpdateError> sync_folder(std::string const& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return unexpected(UpdateError::io(fd.error()));
  if (auto synced = sync_file(fd->get()); !synced) return unexpected(UpdateError::io(synced.error()));
  return {};
}

// An explicit stack: profile trees may be deep.
Result<void, UpdateError> walk_below(std::string const& folder, WalkOrder order, ChildVisitor visit,
                                     FolderDone done) {
  struct Level {
    std::string folder;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  auto const listed = [order](std::string const& path) {
    auto names = list_folder(path);
    if (names && order == WalkOrder::by_name) std::sort(names->begin(), names->end());
    return names;
  };
  // Every folder entered lies on the mount of `folder`: none is a mount point.
  auto const mount = mount_id_at(AT_FDCWD, folder.c_str());
  if (!mount) return unexpected(std::move(mount).error());
  std::vector<Level> stack;
  auto names = listed(folder);
  if (!names) return unexpected(std::move(names).error());
  stack.push_back({folder, std::move(*names)});
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.names.size()) {
      MB_TRY(done(top.folder));
      stack.pop_back();
      continue;
    }
    auto const child = join_path(top.folder, top.names[top.next++]);
    auto child_mount = mount_id_at(AT_FDCWD, child.c_str());
    if (!child_mount) return unexpected(std::move(child_mount).error());
    bool const mount_point = *child_mount != *mount;
    auto next = visit(child, mount_point);
    if (!next) return unexpected(std::move(next).error());
    if (*next == WalkNext::enter && !mount_point) {
      auto children = listed(child);
      if (!children) return unexpected(std::move(children).error());
      stack.push_back({child, std::move(*children)});  // `top` is not used past this point
    }
  }
  return {};
}

Result<void, UpdateError> walk_folder(std::string const& root, std::string const& folder,
                                      FolderVisitor const& visit) {
  auto const visit_child = [&](std::string const& child, bool mount_point) -> Result<WalkNext, UpdateError> {
    auto rel = backup_relative_path(root, child);
    if (!rel) return unexpected(std::move(rel).error());
    auto status = status_of(child);
    if (!status) return unexpected(std::move(status).error());
    return visit(child, *rel, *status, mount_point);
  };
  auto const nothing = [](std::string const&) -> Result<void, UpdateError> { return {}; };
  return walk_below(folder, WalkOrder::by_name, visit_child, nothing);
}

}  // namespace mb::updates
