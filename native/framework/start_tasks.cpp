/*
 * Compares the tasks a start needs with the user's limit and current task count, and turns a
 * shortfall into an error that names a sufficient limit.
 */
#include "framework/start_tasks.h"

#include <string>

#include "core/process_limit.h"

namespace mb::fw {

Result<void> fit_process_limit(std::size_t limit, std::size_t others, std::size_t needed) {
  // The first test guards the subtraction from wrapping: with limit 150 and needed 212, 150 - 212
  // is never computed.
  if (needed <= limit && others <= limit - needed) return {};
  return unexpected(Error{"the process limit (ulimit -u) is " + std::to_string(limit) + "; the start needs " +
                          std::to_string(needed) + " tasks and the user's other processes hold " +
                          std::to_string(others) + ": raise it to at least " + std::to_string(needed + others)});
}

Result<void> check_process_limit(std::size_t needed) {
  auto const limit = user_task_limit();
  if (!limit) return {};
  return fit_process_limit(*limit, other_task_count().value_or(0), needed);
}

}  // namespace mb::fw
