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

// Runs under the writer lock held by the caller. Whatever the trial left at
// an entry, or at a folder above one, is removed first (links not followed,
// read-only folders opened up, any depth). A mount point in the profile, or
// one the backup recorded, is neither emptied, removed nor written into, and
// is named on standard error; everything else is restored. Each folder is
// opened relative to the one above it and checked on its descriptor, and
// everything is removed, made and written relative to checked descriptors.
// When a recorded item cannot be put back (a mount came on a folder the
// restore made), the pointers still return to the previous release, but
// "trial.json" and the backup stay for the next start to finish the job.
Result<void, UpdateError> rollback_trial(UpdateRuntime const& runtime, TrialPointer const& trial);

}  // namespace mb::updates
