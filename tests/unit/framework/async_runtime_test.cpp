// A pool task that throws is reported on standard error, and the pool goes on.
#include "framework/async_runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/fd.h"

namespace mb::fw {
namespace {

// Standard error goes to a memory file for the fixture's life; appended to,
// as a terminal or pipe would be, so that threads writing at once keep every line.
class CapturedStderr {
 public:
  CapturedStderr() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
    EXPECT_TRUE(file_.valid() && saved_.valid());
    EXPECT_EQ(::fcntl(file_.get(), F_SETFL, O_APPEND), 0);
    EXPECT_EQ(::dup2(file_.get(), STDERR_FILENO), STDERR_FILENO);
  }
  ~CapturedStderr() { (void)::dup2(saved_.get(), STDERR_FILENO); }

  std::string text() const {
    std::string text(1 << 16, '\0');
    ssize_t const got = ::pread(file_.get(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
  }

 private:
  Fd file_;
  Fd saved_;
};

std::size_t count_of(std::string const& text, std::string const& line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

template <class Done>
bool wait_until(Done done) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

TEST(AsyncRuntime, AThrowingTaskIsReportedAndLaterTasksStillRun) {
  struct Case {
    char const* pool;
    Result<void> (*spawn)(std::function<void()>);
    std::function<void()> failing;
    std::string line;
  };
  Case const cases[] = {
      {"workers", &spawn, [] { throw std::runtime_error("disk on fire"); },
       "background task failed: disk on fire\n"},
      {"blocking", &spawn_blocking, [] { throw std::logic_error("no such row"); },
       "background task failed: no such row\n"},
      {"workers", &spawn, [] { throw 42; }, "background task failed: an exception of unknown type\n"},
  };
  // More failures than the worker pool has threads (8 at most): a thread that
  // died of one would leave later tasks waiting.
  constexpr int kFailures = 12;
  constexpr int kLater = 50;
  for (auto const& c : cases) {
    CapturedStderr captured;
    std::atomic<int> ran{0};
    for (int i = 0; i < kFailures; ++i) ASSERT_TRUE(c.spawn(c.failing)) << c.pool;
    for (int i = 0; i < kLater; ++i) ASSERT_TRUE(c.spawn([&ran] { ++ran; })) << c.pool;
    EXPECT_TRUE(wait_until([&] { return ran.load() == kLater; })) << c.pool << ": " << ran.load() << " ran";
    EXPECT_TRUE(wait_until([&] { return count_of(captured.text(), c.line) == kFailures; }))
        << c.pool << ": " << captured.text();
  }
}

TEST(AsyncRuntime, BlockedTasksNeverKeepALaterBlockingTaskWaiting) {
  // More tasks than any fixed pool would hold, each waiting until the last
  // one has run: the last one must get a thread of its own.
  constexpr int kHeld = 100;
  std::mutex mutex;  // guards open
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> released{0};
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(spawn_blocking([&] {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      ++released;
    }));
  }
  std::atomic<bool> later_ran{false};
  ASSERT_TRUE(spawn_blocking([&] { later_ran = true; }));
  EXPECT_TRUE(wait_until([&] { return later_ran.load(); }));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  EXPECT_TRUE(wait_until([&] { return released.load() == kHeld; }));
}

TEST(AsyncRuntime, AVeryLongReportStillEndsItsLine) {
  CapturedStderr captured;
  std::string const what(2000, 'x');
  ASSERT_TRUE(spawn([what] { throw std::runtime_error(what); }));
  ASSERT_TRUE(wait_until([&] { return !captured.text().empty(); }));
  std::string const text = captured.text();
  EXPECT_TRUE(text.starts_with("background task failed: xxx")) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(count_of(text, "\n"), 1u);
}

// In a child of its own: the process limit is lowered for it alone.
[[noreturn]] void blocking_task_under_a_limit_of_one() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(2);
  limit.rlim_cur = 1;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(2);
  std::atomic<bool> ran{false};
  auto started = spawn_blocking([&] { ran = true; });
  // Refused at once, and the task never runs; root, whom the limit does not
  // bind, is refused all the same.
  if (started) std::_Exit(3);
  if (started.error().text() != "failed to spawn thread: Resource temporarily unavailable") std::_Exit(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::_Exit(ran ? 5 : 0);
}

TEST(AsyncRuntime, ABlockingTaskNeverTakesTheUsersLastProcesses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(blocking_task_under_a_limit_of_one(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb::fw
