// What a start needs of the user's process limit (RLIMIT_NPROC, `ulimit -u`),
// told before it takes any task. Under too low a limit the start does not
// fail by itself: the windows' reserve (task_reserve.h) refuses a window the
// start waits for, or the toolkit aborts, with no word.
#pragma once

#include <cstddef>

#include "core/result.h"

namespace mb::fw {

// Fails unless `needed` tasks fit under `limit` beside the `others` the
// user's other processes hold: "the process limit (ulimit -u) is 150; the
// start needs 212 tasks and the user's other processes hold 3: raise it to
// at least 215".
Result<void> fit_process_limit(std::size_t limit, std::size_t others, std::size_t needed);

// The same for this process's soft limit and the user's other processes now.
// Passes when there is no limit; counts no others when they cannot be
// counted. Root, whom the kernel does not hold to the limit, is held to it,
// as the reserve holds it.
Result<void> check_process_limit(std::size_t needed);

}  // namespace mb::fw
