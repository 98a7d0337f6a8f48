// Undoing a trial: the profile is put back exactly as its backup recorded
// it and the update pointers return to the release that ran before. Nothing
// is touched before the backup and that release have been verified, and
// "trial.json" goes last, so an interrupted rollback is simply run again.
#pragma once

#include <string>

#include "updates/metadata_files.h"
#include "updates/mount_points.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

// Restored user data stays private, whatever the creation mask allows.
inline constexpr mode_t kRestoredFileMode = 0600;
inline constexpr mode_t kRestoredFolderMode = 0700;

// Runs under the writer lock held by the caller. Whatever the trial left at
// an entry, or at a folder above one, is removed first (links not followed,
// read-only folders opened up, any depth). A mount point in the profile is
// neither emptied, removed nor written into, and is named on standard
// error; everything else is restored.
Result<void, UpdateError> rollback_trial(UpdateRuntime const& runtime, TrialPointer const& trial);

// Removes whatever the profile holds at an entry's path (a folder with
// everything below it, links inside removed, not followed) but mount
// points, which stay with the folders above them. Refuses a link or
// special file at the path and a path reached through a link.
Result<void, UpdateError> clear_profile_entry(std::string const& path, MountsLeftAlone& left_alone);

// Copies a file, or a folder tree, from the backup into the profile and
// proves each copied file by its size and SHA-256. A mount point met on the
// way is left alone; a folder kept by the clearing is restored into.
Result<void, UpdateError> restore_file_copy(std::string const& source, std::string const& destination,
                                            MountsLeftAlone& left_alone);

}  // namespace mb::updates
