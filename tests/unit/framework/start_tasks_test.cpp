// What a start needs of the user's process limit, said before it starts.
#include "framework/start_tasks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "support/task_limit.h"

namespace mb::fw {
namespace {

TEST(StartTasks, ALimitFitsTheStartBesideTheUsersOtherProcesses) {
  struct Case {
    std::size_t limit, others, needed;
    std::string_view error;  // empty: it fits
  };
  constexpr Case kCases[] = {
      {213, 1, 212, ""},  // to the task
      {212, 1, 212,
       "the process limit (ulimit -u) is 212; the start needs 212 tasks and the user's other processes hold 1: "
       "raise it to at least 213"},
      {150, 0, 212,
       "the process limit (ulimit -u) is 150; the start needs 212 tasks and the user's other processes hold 0: "
       "raise it to at least 212"},
      // Others alone past the limit: no wrap below zero.
      {1000, 1200, 212,
       "the process limit (ulimit -u) is 1000; the start needs 212 tasks and the user's other processes hold 1200: "
       "raise it to at least 1412"},
      {4096, 3000, 212, ""},
  };
  for (auto const& c : kCases) {
    auto fits = fit_process_limit(c.limit, c.others, c.needed);
    if (c.error.empty()) {
      EXPECT_TRUE(fits) << c.limit << " " << c.others << ": " << fits.error().text();
    } else {
      ASSERT_FALSE(fits) << c.limit << " " << c.others;
      EXPECT_EQ(fits.error().text(), c.error);
    }
  }
}

// In a child of its own, under a soft limit 10000 above what the user runs.
[[noreturn]] void check_under_a_limit() {
  auto const used = testing::limit_tasks_above_use(10000);
  auto const limit = used + 10000;
  if (!check_process_limit(212)) std::_Exit(3);
  auto refused = check_process_limit(20000);
  if (refused) std::_Exit(4);
  std::string const said = refused.error().text();
  std::string const head = "the process limit (ulimit -u) is " + std::to_string(limit) +
                           "; the start needs 20000 tasks and the user's other processes hold ";
  if (said.rfind(head, 0) != 0) std::_Exit(5);
  std::_Exit(0);
}

TEST(StartTasks, ASoftLimitTooLowFailsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_under_a_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb::fw
