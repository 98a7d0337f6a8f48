// Undoing a trial: the profile is put back exactly as its backup recorded
// it and the update pointers return to the release that ran before. Nothing
// is touched before the backup and that release have been verified, and
// "trial.json" goes last, so an interrupted rollback is simply run again.
#pragma once

#include <string>

#include "updates/metadata_files.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

// Restored user data stays private, whatever the creation mask allows.
inline constexpr mode_t kRestoredFileMode = 0600;
inline constexpr mode_t kRestoredFolderMode = 0700;

// Runs under the writer lock held by the caller. Whatever the trial left at
// an entry, or at a folder above one, is removed first (links not followed,
// read-only folders opened up, any depth).
Result<void, UpdateError> rollback_trial(UpdateRuntime const& runtime, TrialPointer const& trial);

// Removes whatever the profile holds at an entry's path (a folder with
// everything below it, links inside removed, not followed). Refuses a link
// or special file at the path and a path reached through a link.
Result<void, UpdateError> clear_profile_entry(std::string const& path);

// Copies a file, or a folder tree, from the backup into the profile and
// proves each copied file by its size and SHA-256.
Result<void, UpdateError> restore_file_copy(std::string const& source, std::string const& destination);

}  // namespace mb::updates
