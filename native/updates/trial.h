// The end of a trial boot: the engine confirms its start (the trial release
// becomes the active one) or the watchdog reports that it did not (the trial
// is rolled back). Both take the writer lock and accept only the boot id
// recorded in "trial.json". Also the one-shot deferred-update notice.
#pragma once

#include <optional>
#include <string>

#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

inline constexpr std::size_t kDeferredMessageChars = 1000;

// Runs on the thread that answers the engine's "update-ready" request.
Result<void, UpdateError> confirm_trial_ready(UpdateRuntime const& runtime, std::string const& token);

// Runs on the readiness watchdog's thread.
Result<void, UpdateError> report_trial_failure(UpdateRuntime const& runtime, std::string const& token);

// The notice left by a deferred update, at most 1000 characters, deleted
// once read; none when there is no notice or it holds no "message" text.
// Takes no lock: it runs after the boot selection of the same launch.
Result<std::optional<std::string>, UpdateError> read_deferred_update(UpdateRuntime const& runtime);

}  // namespace mb::updates
