// The checks every pointer passes before an operation relies on it. None of
// them looks at the release folder itself (release_verify.h does).
#pragma once

#include "updates/metadata_files.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

// Strict version, release name, and agreement with the signed version
// ("release pointer does not match signed version"). The manifest is not
// verified here.
Result<void, UpdateError> check_pointer_version(Pointer const& pointer);
// check_pointer_version, then verify_signed_manifest.
Result<void, UpdateError> check_active_pointer(UpdateRuntime const& runtime, Pointer const& pointer);
// Version, directory and backup names, boot id and agreement ("invalid trial
// pointer"), its manifest, then its previous pointer when present.
Result<void, UpdateError> check_trial_pointer(UpdateRuntime const& runtime, TrialPointer const& trial);

}  // namespace mb::updates
