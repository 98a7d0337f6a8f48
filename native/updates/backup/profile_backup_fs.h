// File-system steps of the profile backup, its check and its restore. None
// follows a symbolic link; every failing call is an Io error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/function_ref.h"
#include "updates/update_error.h"

namespace mb::updates {

// lstat; a missing path gives none.
Result<std::optional<struct stat>, UpdateError> status_if_present(std::string const& path);
// lstat; missing is an Io error as well.
Result<struct stat, UpdateError> status_of(std::string const& path);

// True when something (of any type) is at the path, without following a link.
Result<bool, UpdateError> path_exists(std::string const& path);

// The child names of a folder (no "." or ".."), in the order the file
// system lists them; the folder itself is opened without following a link.
Result<std::vector<std::string>, UpdateError> list_folder(std::string const& path);

// mkdir, not recursive; an existing path is an Io error too.
Result<void, UpdateError> make_folder(std::string const& path, mode_t mode);

// Opens the folder read-only and fsyncs it (EINTR retried).
Result<void, UpdateError> sync_folder(std::string const& path);

// What a folder walk does after visiting a folder.
enum class WalkNext { skip, enter };

// The order of a folder's children in a walk.
enum class WalkOrder { as_listed, by_name };

// A child met by a walk. The walk opens each folder relative to the one
// that lists it and asks the mount of the open descriptor; a file is to be
// opened the same way (open_on_mount with `folder`, `name` and `mount`).
struct WalkChild {
  std::string const& path;  // the folder's path joined with the name
  int folder;               // the open folder that lists it
  std::string const& name;
  std::uint64_t mount;  // the mount of the walk's folder
  bool mount_point;     // mount_points.h
};

using ChildVisitor = FunctionRef<Result<WalkNext, UpdateError>(WalkChild const& child)>;
// A folder whose children are all visited, with its open descriptor.
using FolderDone = FunctionRef<Result<void, UpdateError>(std::string const& folder, int fd)>;

// Visits everything below `folder` depth first, children in `order`; a child
// is entered only when `visit` says so, and never when it is a mount point.
// `done` runs for each folder once all its children are visited, `folder`
// itself last. Stops at the first error. One descriptor is held per level.
Result<void, UpdateError> walk_below(std::string const& folder, WalkOrder order, ChildVisitor visit,
                                     FolderDone done);
// The same below a folder already open as `fd` and checked to be on `mount`.
Result<void, UpdateError> walk_below_open(Fd fd, std::string const& folder, std::uint64_t mount, WalkOrder order,
                                          ChildVisitor visit, FolderDone done);

using FolderVisitor = std::function<Result<WalkNext, UpdateError>(
    WalkChild const& child, std::string const& relative, struct stat const& status)>;

// Visits everything below `folder` depth first, children in byte order of
// their names, each with its path relative to `root` (backup_relative_path),
// its lstat and whether it is a mount point; a child is entered only when
// `visit` says so, and never when it is a mount point. Stops at the
// first error. Sorted because the paths then reach the catalogue nearly in
// key order, which keeps its B-tree inside a small page cache.
Result<void, UpdateError> walk_folder(std::string const& root, std::string const& folder,
                                      FolderVisitor const& visit);
// The same below a folder already open as `fd` and checked to be on `mount`.
Result<void, UpdateError> walk_folder_open(std::string const& root, Fd fd, std::string const& folder,
                                           std::uint64_t mount, FolderVisitor const& visit);

}  // namespace mb::updates
