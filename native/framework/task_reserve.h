// What new threads and web processes leave of the user's process limit
// (RLIMIT_NPROC, core/process_limit.h). Past the limit the toolkit does not
// fail, it aborts: GLib ends the process when it cannot start a thread, and
// WebKit when it cannot spawn a web process. So a window, a web process or a
// thread of the blocking pool is started only while a reserve of tasks stays
// free for what it takes and for what the host needs to go on after it.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace mb::fw {

// What a window adds to the user's tasks once its page runs and is shown:
// its web process's threads and one more each in the host and the network
// process, 26 to 40 measured (some 28 once settled), with a margin.
inline constexpr std::size_t kWebProcessTasks = 48;

// Left free below the limit after a new web process: the host's own threads
// (the toolkit's helpers, the agent's at a restart, the pool's workers), and
// the threads the web processes already running start later.
inline constexpr std::size_t kWindowTaskReserve = 64;

// The host's own tasks once the toolkit and the engine run, before any
// window: 30 measured, 8 of them the software renderer's, one for each core
// of the 8-core machine measured on.
inline constexpr std::size_t kToolkitTasks = 32;

// The engine's network process, started with the first window: 9 measured,
// beyond the one each web process adds (counted in kWebProcessTasks).
inline constexpr std::size_t kNetworkProcessTasks = 12;

// The tasks the host holds once it has made `windows` windows, with the
// reserve still free after the last: the least limit under which the check
// below lets the last one be made.
constexpr std::size_t tasks_to_make_windows(std::size_t windows) {
  return kToolkitTasks + kNetworkProcessTasks + windows * kWebProcessTasks + kWindowTaskReserve;
}

// What the toolkit starts to show the box of a start that cannot go on
// (dialogs.h): one thread measured, with room for more.
inline constexpr std::size_t kStartBoxTasks = 4;

// Left free after a new thread of the blocking pool: room for a window and
// then some, so that tasks that wait for the user never take the tasks the
// windows and the toolkit need.
inline constexpr std::size_t kBlockingTaskReserve = 128;

// Fails with "failed to <doing>: Resource temporarily unavailable" unless
// `more` tasks can start and still leave `reserve` and what is promised
// free. Any thread; true when there is no limit or the tasks cannot be
// counted. Root, whom the kernel does not hold to the limit, is held to it.
Result<void> keep_task_reserve(std::string_view doing, std::size_t more, std::size_t reserve);

// Tasks that something started will take later (a web process that is still
// starting its threads), counted by every check until settled. Any thread.
void promise_tasks(std::size_t count);
void settle_tasks(std::size_t count);

}  // namespace mb::fw
