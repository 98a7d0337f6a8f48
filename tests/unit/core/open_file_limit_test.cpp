// The open-file limit as the host raises it, gives it back to its children,
// and keeps descriptors free below it. Each case runs in a child of its own:
// the limits are the process's.
#include "core/open_file_limit.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mb {
namespace {

rlim_t soft_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(90);
  return limit.rlim_cur;
}

void set_limits(rlim_t soft, rlim_t hard) {
  rlimit const limit{soft, hard};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(91);
}

std::size_t open_count() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) std::_Exit(92);
  std::size_t names = 0;
  while (dirent const* entry = ::readdir(listing)) names += entry->d_name[0] != '.';
  ::closedir(listing);
  return names - 1;
}

// The soft limit a forked child starts with.
rlim_t soft_limit_of_a_fork() {
  pid_t const child = ::fork();
  if (child == 0) ::_exit(soft_limit() == 64 ? 64 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) std::_Exit(93);
  return WEXITSTATUS(status) == 64 ? 64 : 0;
}

[[noreturn]] void raise_and_give_back() {
  set_limits(64, 4096);
  raise_open_file_limit();
  if (soft_limit() != 4096) std::_Exit(1);
  // A library's fork gives the child the user's limit.
  if (soft_limit_of_a_fork() != 64) std::_Exit(2);
  if (soft_limit() != 4096) std::_Exit(3);
  restore_user_open_file_limit();
  if (soft_limit() != 64) std::_Exit(4);
  std::_Exit(0);
}

TEST(OpenFileLimit, RaisedToTheHardLimitAndGivenBackToChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raise_and_give_back(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void nothing_given_back_unraised() {
  set_limits(64, 64);
  raise_open_file_limit();  // nothing to raise
  restore_user_open_file_limit();
  std::_Exit(soft_limit() == 64 ? 0 : 1);
}

TEST(OpenFileLimit, AnEqualHardLimitChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(nothing_given_back_unraised(), ::testing::ExitedWithCode(0), "");
}

// Under a soft limit 300 above what is open now, so the count is walked (the
// descriptor table is larger than what the reserve leaves).
[[noreturn]] void reserve_below_a_limit() {
  std::size_t const open = open_count();
  auto const limit = static_cast<rlim_t>(open + 300);
  set_limits(limit, limit);
  struct Case {
    std::size_t reserve;
    bool leaves;
  };
  constexpr Case kCases[] = {{32, true}, {300, true}, {301, false}, {100000, false}};
  for (auto const& c : kCases) {
    if (leaves_descriptor_reserve(c.reserve) != c.leaves) std::_Exit(10 + static_cast<int>(&c - kCases));
  }
  // 280 more open: 20 left, fewer than 32.
  std::vector<int> taken;
  for (int i = 0; i < 280; ++i) {
    int const fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::_Exit(20);
    taken.push_back(fd);
  }
  if (leaves_descriptor_reserve(32)) std::_Exit(21);
  if (!leaves_descriptor_reserve(20)) std::_Exit(22);
  if (leaves_descriptor_reserve(21)) std::_Exit(23);
  // Every descriptor taken: none even to count with.
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  if (leaves_descriptor_reserve(1)) std::_Exit(24);
  std::_Exit(0);
}

TEST(OpenFileLimit, AReserveIsKeptBelowTheSoftLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reserve_below_a_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb
