/*
 * Decides whether new tasks fit under the process limit, counting those promised but not yet
 * started, which one atomic counter holds for all threads.
 */
#include "framework/task_reserve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "core/os_error.h"
#include "core/process_limit.h"

namespace mb::fw {
namespace {

std::atomic<std::size_t> g_promised{0};

}  // namespace

Result<void> keep_task_reserve(std::string_view doing, std::size_t more, std::size_t reserve) {
  if (leaves_task_reserve(more, reserve + g_promised.load(std::memory_order_relaxed))) return {};
  return unexpected(Error{"failed to " + std::string(doing) + ": " + os_error_description(EAGAIN)});
}

void promise_tasks(std::size_t count) { g_promised.fetch_add(count, std::memory_order_relaxed); }

void settle_tasks(std::size_t count) {
  std::size_t held = g_promised.load(std::memory_order_relaxed);
  // A failed exchange reloads `held`, so the loop retries with the current count. min() stops at
  // zero: settling 48 of 40 leaves 0 instead of wrapping.
  while (!g_promised.compare_exchange_weak(held, held - std::min(count, held), std::memory_order_relaxed)) {
  }
}

}  // namespace mb::fw
