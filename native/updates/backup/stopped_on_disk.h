// What the user is told of a step of the start (a profile backup, a
// rollback, any other) or of a trial's confirmation that the disk holding
// the profile folder stopped (full, out of file entries, failing or
// read-only), or the disk of a file it was reading: the error's text says
// it, built by UpdateError; this picks what it says, measuring the disk
// where that helps. An error explained already is left as it is.
#pragma once

#include "updates/metadata_files.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

// The error of a backup made before a trial, which defers the update. A
// full disk says whether it lacks space or file entries.
UpdateError explain_stopped_backup(UpdateRuntime const& runtime, UpdateError error);

// The error of a rollback of `trial`. A full disk says what it lacks and
// about how much to free (restore_room.h). Left unchanged when the trial is
// over already (it failed while deleting its backup).
UpdateError explain_stopped_rollback(UpdateRuntime const& runtime, TrialPointer const& trial, UpdateError error);

// The error of any other step of the start, which stops it: what to do
// before the app is reopened. The data directory `data_dir` need not exist
// yet (its making may be the step): the disk of its nearest folder is
// measured.
UpdateError explain_stopped_start(UpdateRuntime const& runtime, UpdateError error);
UpdateError explain_stopped_start(std::string const& data_dir, UpdateError error);

// The error of a trial's confirmation, which leaves the trial unconfirmed.
UpdateError explain_stopped_confirmation(UpdateRuntime const& runtime, UpdateError error);

}  // namespace mb::updates
