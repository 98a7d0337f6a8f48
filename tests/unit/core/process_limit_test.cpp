// The user's process limit as the blocking pool reads it.
#include "core/process_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/task_limit.h"

namespace mb {
namespace {

TEST(ProcessLimit, CountsThisProcessesThreads) {
  auto const before = user_task_count();
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 1u);
}

// In a child of its own, under a soft limit set well above what the user
// runs now; other tests and processes come and go, hence the wide margins.
[[noreturn]] void reserve_below_a_limit() {
  auto const used = testing::limit_tasks_above_use(10000);
  if (user_task_limit() != used + 10000) std::_Exit(3);
  struct Case {
    std::size_t more, reserve;
    bool leaves;
  };
  constexpr Case kCases[] = {
      {1, 128, true},    // far below
      {1, 20000, false},  // a reserve above what is left
      {20000, 0, false},  // more tasks than are left
      {1, 0, true},
  };
  for (auto const& c : kCases) {
    if (leaves_task_reserve(c.more, c.reserve) != c.leaves) std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(ProcessLimit, AReserveIsKeptBelowTheSoftLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reserve_below_a_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb
