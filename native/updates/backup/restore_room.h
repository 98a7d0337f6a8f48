// What a rollback that a full disk stopped tells the user: that the
// previous version waits to be restored, on the disk of which folder, and
// about how much room that needs. Reads only; runs where the rollback's
// failure is reported, under the same writer lock, after the restore.
#pragma once

#include <cstdint>
#include <string>

#include "updates/metadata_files.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

// About how many bytes must be freed on the profile's disk before the
// rollback of `trial` can complete, in whole blocks and at least one. Entry
// by entry in restore order, each clearing frees what the profile holds
// there now and the restore then takes what the backup puts back (its
// copies as they lie on disk, its packed files in whole blocks); the
// highest sum of these less what is free now. Mount points count for
// nothing: the restore leaves them.
Result<std::uint64_t, UpdateError> restore_room_needed(UpdateRuntime const& runtime, TrialPointer const& trial);

// Decimal units rounded up, so never less than `bytes`: "336 KB" (whole
// kilobytes below a megabyte), "2.4 MB" (tenths below ten), "13 MB".
std::string readable_size(std::uint64_t bytes);

// The error of a rollback of `trial`. A full disk (ENOSPC) stays the same
// I/O error, explained: the previous version could not be restored because
// the disk holding the profile folder is full, the folder, about how much
// to free and that the backup is kept until the next start completes the
// restore. Any other error is returned unchanged.
UpdateError explain_stopped_rollback(UpdateRuntime const& runtime, TrialPointer const& trial, UpdateError error);

}  // namespace mb::updates
