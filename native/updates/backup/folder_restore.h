// Putting files and folder entries of a profile backup back into the
// profile, through descriptors checked on the profile's mount (part of the
// rollback, backup_restore.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "updates/backup/snapshot.h"
#include "updates/mount_points.h"
#include "updates/update_error.h"

namespace mb::updates {

// Restored user data stays private, whatever the creation mask allows.
inline constexpr mode_t kRestoredFileMode = 0600;
inline constexpr mode_t kRestoredFolderMode = 0700;

// An open profile folder on the profile's mount, and its path for naming.
struct ProfileFolder {
  int fd;
  std::string const& path;
  std::uint64_t mount;
};

// Copies the backup's file `source` into a new file `name` of the open
// folder `folder` (mode 0o600) and proves it by reading it back through the
// same descriptor. False, with nothing written, when something is at the
// name already.
Result<bool, UpdateError> restore_backup_file(std::string const& source, int folder, std::string const& name);

// Puts the folder entry `entry` (its backup folder `source`) back into its
// open profile folder `folder`, the folder `name` of `parent`: one pass
// over the backup's tree and, with `packed`, the catalogue's packed files
// of the entry, in the catalogue's path order. Each folder is opened once,
// relative to the one above it, and through that descriptor what the trial
// left in it is removed (but mount points and the sub-folders the backup
// holds, entered in turn) and the backup's files are written. A mount that
// comes on a folder afterwards, the entry's own included, hides what was
// restored there but costs none of it; one found on a folder when it is
// reached is left alone untouched; each is named. False when a recorded
// item could not be put back where the rollback had cleared or made its
// place (a mount came on a folder it made): the backup must stay.
Result<bool, UpdateError> restore_folder_entry(ProfileFolder const& parent, std::string const& name, int folder,
                                               std::string const& source, std::string const& backup_folder,
                                               std::string const& entry, bool packed,
                                               ProfileSnapshot const& snapshot, MountsLeftAlone& left_alone);

}  // namespace mb::updates
