/*
 * Wraps single file-system calls so that their failures become Io errors, and walks folder trees
 * with open descriptors instead of repeated path lookups. The by-path walks open the starting
 * folder, ask its mount and hand both to the variants that take a descriptor. All of them end in
 * one loop, which keeps a stack of open folders and compares each child's mount with that of the
 * start. The walk with relative paths is a layer over that loop: it adds the relative path and the
 * status to each child before the caller's visitor sees it.
 */
#include "updates/backup/profile_backup_fs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "updates/mount_points.h"
#include "updates/path_walk.h"
#include "updates/backup/profile_backup.h"

namespace mb::updates {

// Only ENOENT counts as absence. Another failure, such as a folder that may not be searched, stays
// an error, so that a caller does not take an unreadable item for a missing one.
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

// The creation mask still applies to `mode`, so the folder may get fewer permissions than asked
// for.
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
Result<void, UpdateError> walk_below_open(Fd fd, std::string const& folder, std::uint64_t mount, WalkOrder order,
                                          ChildVisitor visit, FolderDone done) {
  // One open folder on the way down. `names` is read in full before its first child is visited,
  // and `next` is the index of the child to visit when the walk comes back to this level.
  struct Level {
    std::string folder;
    Fd fd;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  auto const listed = [order](int open_folder) -> Result<std::vector<std::string>, UpdateError> {
    auto names = folder_names(open_folder);
    if (!names) return unexpected(UpdateError::io(names.error()));
    // Plain byte order, in which "B" comes before "a", whatever the locale.
    if (order == WalkOrder::by_name) std::sort(names->begin(), names->end());
    return std::move(*names);
  };
  std::vector<Level> stack;
  auto names = listed(fd.get());
  if (!names) return unexpected(std::move(names).error());
  stack.push_back({folder, std::move(fd), std::move(*names)});
  // With a folder "a" holding "x" and a file "b" beside it, sorted and entered, the order is:
  // visit a, visit a/x, done a, visit b, done for the starting folder.
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.names.size()) {
      // Runs before the pop, since the pop closes the descriptor and destroys the path that `done`
      // is given. An empty folder gets here at once.
      MB_TRY(done(top.folder, top.fd.get()));
      stack.pop_back();
      continue;
    }
    // The index moves on before the visit, so the level resumes at the following name after a
    // sub-folder is finished.
    auto const& name = top.names[top.next++];
    auto const child = join_path(top.folder, name);
    auto item = mounted_item_at(top.fd.get(), name.c_str());
    // A name that has gone since the listing ends the walk with an error; it is not skipped.
    if (!item) return unexpected(UpdateError::io(item.error()));
    bool mount_point = item->mount != mount;
    // A folder is entered through the descriptor whose mount was checked.
    std::optional<Fd> entered;
    if (item->folder && !mount_point) {
      auto opened = open_on_mount(top.fd.get(), name, O_RDONLY | O_DIRECTORY, mount);
      if (!opened) return unexpected(UpdateError::io(opened.error()));
      if (*opened) {
        entered = std::move(*opened);
      } else {
        // The item was on the right mount when asked, but opening it found another: a mount came
        // in between. The visitor is told so, and the folder stays closed to the walk.
        mount_point = true;
      }
    }
    auto next = visit(WalkChild{child, top.fd.get(), name, mount, mount_point});
    if (!next) return unexpected(std::move(next).error());
    // `entered` is empty for a file or a mount point, so an `enter` answered for one of these has
    // no effect. On `skip` the descriptor closes at the end of this round.
    if (*next == WalkNext::enter && entered) {
      // Listed only after the visit, so changes the visitor made inside the folder are seen.
      auto children = listed(entered->get());
      if (!children) return unexpected(std::move(children).error());
      stack.push_back({child, std::move(*entered), std::move(*children)});  // `top` is not used past this point
    }
  }
  return {};
}

Result<void, UpdateError> walk_below(std::string const& folder, WalkOrder order, ChildVisitor visit,
                                     FolderDone done) {
  auto fd = open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return unexpected(UpdateError::io(fd.error()));
  // Every folder entered lies on the mount of `folder`: none is a mount point.
  auto const mount = mount_id_at(fd->get(), "", AT_EMPTY_PATH);
  if (!mount) return unexpected(std::move(mount).error());
  return walk_below_open(std::move(*fd), folder, *mount, order, visit, done);
}

Result<void, UpdateError> walk_folder_open(std::string const& root, Fd fd, std::string const& folder,
                                           std::uint64_t mount, FolderVisitor const& visit) {
  // The relative path is worked out before the visitor is asked, so a name that
  // backup_relative_path refuses stops the whole walk, even where the visitor would have skipped
  // it.
  auto const visit_child = [&](WalkChild const& child) -> Result<WalkNext, UpdateError> {
    auto rel = backup_relative_path(root, child.path);
    if (!rel) return unexpected(std::move(rel).error());
    struct stat status {};
    // Looked up in the open folder rather than by full path, so a folder renamed or replaced
    // higher up cannot redirect it. A link is reported as the link itself.
    if (::fstatat(child.folder, child.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return unexpected(UpdateError::io(last_os_error()));
    }
    return visit(child, *rel, status);
  };
  auto const nothing = [](std::string const&, int) -> Result<void, UpdateError> { return {}; };
  return walk_below_open(std::move(fd), folder, mount, WalkOrder::by_name, visit_child, nothing);
}

Result<void, UpdateError> walk_folder(std::string const& root, std::string const& folder,
                                      FolderVisitor const& visit) {
  auto fd = open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return unexpected(UpdateError::io(fd.error()));
  // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so the mount is that of
  // the folder actually opened, even if the path leads elsewhere by now.
  auto const mount = mount_id_at(fd->get(), "", AT_EMPTY_PATH);
  if (!mount) return unexpected(std::move(mount).error());
  return walk_folder_open(root, std::move(*fd), folder, *mount, visit);
}

}  // namespace mb::updates
