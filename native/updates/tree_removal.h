// Removing a folder tree that a trial or an interrupted backup may have left
// in any shape: links are removed as links, folders without write permission
// are opened up by their owner first, and any depth is removed with a fixed
// number of open descriptors.
#pragma once

#include "updates/update_error.h"

namespace mb::updates {

// Gives the folder open as `folder` its owner's read, write and search bits
// when it lacks one: its entries can then be removed or added.
Result<void, UpdateError> open_up_folder(int folder);

// Removes everything inside the folder open as `folder` (which stays). A
// folder below that is moved away during the removal is an Io error rather
// than a reason to leave the tree.
Result<void, UpdateError> remove_folder_contents(int folder);

}  // namespace mb::updates
