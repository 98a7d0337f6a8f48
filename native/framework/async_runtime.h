// The async runtime: a small fixed pool for short tasks and a growing pool for
// tasks that block (a restart of the agent service, a dialog that waits for the
// user). Tasks must not throw; an escaping exception is caught, reported as one
// line on standard error ("background task failed: <what>"), and the thread
// goes on with the next task.
#pragma once

#include <functional>

#include "core/result.h"

namespace mb::fw {

// Runs `task` on one of the worker threads (as many as the CPUs, 2 to 8).
Result<void> spawn(std::function<void()> task);

// Runs `task` on the blocking pool: an idle thread if there is one, else a new
// thread, with no limit of its own on their number, so a task that waits for
// the user never keeps another waiting. Fails at once when no thread can be
// started for it, and when a new one would leave fewer than 128 of the
// user's processes (RLIMIT_NPROC) free beyond what starting windows will
// take (task_reserve.h): windows and the toolkit need them.
Result<void> spawn_blocking(std::function<void()> task);

}  // namespace mb::fw
