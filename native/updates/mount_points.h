// Mount points inside the data folder. The profile backup, its check and
// the rollback never go into one: a folder or file that the user mounted
// inside the profile (a synced or network folder, a bind mount) is neither
// copied, emptied, removed nor written into.
//
// An item is a mount point when the mount that holds it is not the one
// that holds the folder it is listed in. Mounts are told apart by their
// mount id (statx STATX_MNT_ID), asked of the item itself, so that a bind
// mount from the same file system counts as well, where the device number
// is the same; the answer cannot go stale the way a parsed mount table
// can. Kernels before 5.8 report no mount id; there the device number
// stands in, which tells other file systems only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/fd.h"
#include "core/os_error.h"
#include "updates/update_error.h"

namespace mb::updates {

// An item and the mount that holds it: a mount point's own mount for a
// mount point.
struct MountedItem {
  std::uint64_t mount = 0;
  bool folder = false;
};

// `name` in the open folder `folder` (AT_FDCWD: `name` is a path); a final
// link is not followed and no automount is triggered. `flags` may add
// AT_EMPTY_PATH to ask about `folder` itself.
Result<MountedItem, OsError> mounted_item_at(int folder, char const* name, int flags = 0);
// The same as an UpdateError, for the id alone.
Result<std::uint64_t, UpdateError> mount_id_at(int folder, char const* name, int flags = 0);

// Opens `name` in the open folder `folder` without following a link
// (`flags` add the rest) and asks the mount of what it opened: none when
// that is not `mount`, i.e. the item is a mount point. Every later use goes
// through the returned descriptor, so a mount that appears or goes after
// the check is never taken for the item, nor the item for it.
Result<std::optional<Fd>, OsError> open_on_mount(int folder, std::string const& name, int flags, std::uint64_t mount);

// The first mount point on the way from `root` (itself not asked) down to
// `path` (asked), or none; a missing component, or one that is not a
// folder (a link included, never followed), ends the way.
Result<std::optional<std::string>, UpdateError> first_mount_point(std::string const& root, std::string const& path);

// The mount points an operation left alone, each named once on standard
// error when it is first met, and those a backup recorded: what was hidden
// under them is not in the backup, so they are left alone whether or not
// something is mounted there now.
class MountsLeftAlone {
 public:
  void add(std::string const& path);

  void keep(std::string path) { recorded_.insert(std::move(path)); }
  bool keeps_any() const { return !recorded_.empty(); }
  bool kept(std::string const& path) const { return recorded_.contains(path); }

 private:
  std::set<std::string> named_;
  std::set<std::string> recorded_;
};

}  // namespace mb::updates
