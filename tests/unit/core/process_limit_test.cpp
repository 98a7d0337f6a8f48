// The user's process limit as the blocking pool reads it.
#include "core/process_limit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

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

// A user id no process runs as: one far above any account's, by process id
// so that tests running side by side never share it.
std::optional<uid_t> idle_user_id() {
  auto const uid = static_cast<uid_t>(1'500'000'000 + ::getpid());
  for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
    struct stat status{};
    if (::stat(entry.path().c_str(), &status) == 0 && status.st_uid == uid) return std::nullopt;
  }
  return uid;
}

// In a child of its own that becomes a user no other process runs as, so
// that every count is exact: its threads are the user's tasks, and the
// user's other processes are the ones it starts.
[[noreturn]] void count_as_a_user_of_its_own() {
  if (::geteuid() != 0) std::_Exit(0);  // changing the user needs root
  auto const uid = idle_user_id();
  if (!uid || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) std::_Exit(2);
  if (user_task_count() != 1u || other_task_count() != 0u) std::_Exit(3);
  int gate[2];
  if (::pipe(gate) != 0) std::_Exit(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) threads.emplace_back([&gate] {
    char byte;
    (void)::read(gate[0], &byte, 1);
  });
  pid_t const child = ::fork();
  if (child == 0) {
    (void)::close(gate[1]);
    char byte;
    (void)::read(gate[0], &byte, 1);
    std::_Exit(0);
  }
  bool const counted = user_task_count() == 11u && other_task_count() == 1u;
  (void)::close(gate[1]);  // every waiter reads the end
  for (auto& thread : threads) thread.join();
  ::waitpid(child, nullptr, 0);
  std::_Exit(counted ? 0 : 4);
}

TEST(ProcessLimit, TheUsersOtherTasksLeaveThisProcessOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(count_as_a_user_of_its_own(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb
