// Removing a folder tree that a trial or an interrupted backup may have left
// in any shape: links are removed as links, folders without write permission
// are opened up by their owner first, and any depth is removed with a fixed
// number of open descriptors. Mount points are left alone, with the folders
// above them.
#pragma once

#include <cstdint>
#include <string>

#include "updates/mount_points.h"
#include "updates/update_error.h"

namespace mb::updates {

// Gives the folder open as `folder` its owner's read, write and search bits
// when it lacks one: its entries can then be removed or added.
Result<void, UpdateError> open_up_folder(int folder);

// Removes everything inside the folder open as `folder` (which stays) but
// the mount points below it, which `left_alone` names (`path` is the
// folder's path); true when the folder is empty afterwards. `mount` is the
// mount the caller checked the folder to be on: anything on another is a
// mount point. A folder below
// that is moved away during the removal is an Io error rather than a
// reason to leave the tree.
Result<bool, UpdateError> remove_folder_contents(int folder, std::string const& path, std::uint64_t mount,
                                                 MountsLeftAlone& left_alone);

// Removes the folder `name` of the open folder `parent` (not following a
// link) with everything in it but the mount points below it and the folders
// above them; a mount point there stays whole. `path` names it, `mount` is
// the mount of `parent`.
Result<void, UpdateError> remove_tree_at(int parent, std::string const& name, std::string const& path,
                                         std::uint64_t mount, MountsLeftAlone& left_alone);

// The same for the folder at `path`.
Result<void, UpdateError> remove_tree(std::string const& path, MountsLeftAlone& left_alone);

}  // namespace mb::updates
