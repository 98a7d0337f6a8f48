// The reserve of the user's tasks that windows and blocking threads keep.
#include "framework/task_reserve.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/task_limit.h"

namespace mb::fw {
namespace {

// In a child of its own, under a soft limit 10000 above what the user runs
// now: other tests and processes of the user come and go while it runs, by
// hundreds of tasks on a busy machine, so every case stays far from its edge.
[[noreturn]] void reserve_with_promises() {
  testing::limit_tasks_above_use(10000);
  // A web process fits with its reserve.
  if (!keep_task_reserve("create window", 48, 64)) std::_Exit(3);
  // Past the limit: the doing and the system's text for it.
  auto refused = keep_task_reserve("create window", 48, 20000);
  if (refused || refused.error().text() != "failed to create window: Resource temporarily unavailable") std::_Exit(4);
  // Starting web processes count until settled, for every kind of check.
  promise_tasks(20000);
  if (keep_task_reserve("create window", 48, 64)) std::_Exit(5);
  if (keep_task_reserve("spawn thread", 1, 128)) std::_Exit(6);
  settle_tasks(20000);
  if (!keep_task_reserve("create window", 48, 64)) std::_Exit(7);
  // Settling more than was promised leaves nothing promised, not a wrap.
  settle_tasks(1);
  if (!keep_task_reserve("create window", 48, 64)) std::_Exit(8);
  std::_Exit(0);
}

TEST(TaskReserve, StartingWebProcessesCountAgainstEveryCheckUntilSettled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reserve_with_promises(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb::fw
