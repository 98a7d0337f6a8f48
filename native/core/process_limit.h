// The user's process limit (RLIMIT_NPROC): every process and thread whose
// real user id is the caller's counts against it, across the whole system.
#pragma once

#include <cstddef>
#include <optional>

namespace mb {

// The soft limit; none when it is unlimited or cannot be read.
std::optional<std::size_t> user_task_limit();

// The tasks (threads of every process) whose real user id is this process's,
// read from /proc; none when /proc cannot be listed.
std::optional<std::size_t> user_task_count();

// The same without this process's own: what the user's other processes hold.
std::optional<std::size_t> other_task_count();

// Whether `more` tasks may start and still leave `reserve` below the soft
// limit. True when there is no limit or the tasks cannot be counted.
bool leaves_task_reserve(std::size_t more, std::size_t reserve);

}  // namespace mb
