// A soft process limit set far above what the user runs now, for tests of
// the reserve kept below it.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdlib>

#include "core/process_limit.h"

namespace mb::testing {

// Sets the soft limit `margin` tasks above the user's tasks and answers that
// count. Only for a death-test child: it ends the child with status 2 when
// the count or limit cannot be had, and with 0 (nothing to test) when the
// hard limit is lower.
inline std::size_t limit_tasks_above_use(std::size_t margin) {
  auto const used = user_task_count();
  if (!used) std::_Exit(2);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(2);
  limit.rlim_cur = *used + margin;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) std::_Exit(0);
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(2);
  return *used;
}

}  // namespace mb::testing
