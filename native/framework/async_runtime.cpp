#include "framework/async_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "framework/task_reserve.h"

namespace mb::fw {
namespace {

// Built on the stack and written at once: a failure report needs no memory
// (it may follow a bad_alloc), and lines of two threads do not interleave.
void report_failed_task(char const* what) noexcept {
  char line[512];
  int const length = std::snprintf(line, sizeof line, "background task failed: %s\n", what);
  if (length < 0) return;
  std::size_t size = static_cast<std::size_t>(length);
  if (size >= sizeof line) {
    size = sizeof line - 1;
    line[size - 1] = '\n';
  }
  (void)write_all(STDERR_FILENO, ByteView(line, size));
}

// A task boundary: nothing escapes into the pool, whose thread goes on with
// the next task, and no failure passes unsaid.
void run_guarded(std::function<void()>& task) {
  try {
    task();
  } catch (std::exception const& error) {
    report_failed_task(error.what());
  } catch (...) {
    report_failed_task("an exception of unknown type");
  }
}

std::string failed_to_spawn(std::string_view why) { return "failed to spawn thread: " + std::string(why); }

// Threads are started on demand up to `max_threads`; with `idle_exit` set,
// a thread that waited that long without work ends. Without a bound every
// task is taken at once, by an idle thread or a new one: a task that no
// thread can take fails rather than wait behind tasks that may never end.
// With `process_reserve`, a new thread must leave that many of the user's
// processes free.
class Pool {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  Pool(std::size_t max_threads, std::chrono::seconds idle_exit, std::size_t process_reserve = 0)
      : max_threads_(max_threads), idle_exit_(idle_exit), process_reserve_(process_reserve) {}

  Result<void> push(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Enough idle threads for the queue already, or no room for more.
    if (queue_.size() <= idle_ || threads_ >= max_threads_) {
      cv_.notify_one();
      return {};
    }
    if (process_reserve_ != 0) {
      if (auto room = keep_task_reserve("spawn thread", 1, process_reserve_); !room) {
        queue_.pop_back();
        return room;
      }
    }
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (std::system_error const& error) {
      if (threads_ == 0 || max_threads_ == kUnbounded) {
        queue_.pop_back();
        return unexpected(Error{failed_to_spawn(error.what())});
      }
    }
    return {};
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_exit_, [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task);
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards queue_, threads_, idle_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t const max_threads_;
  std::chrono::seconds const idle_exit_;
  std::size_t const process_reserve_;
};

Pool& workers() {
  // Never destroyed: detached threads may still wait on it at process end.
  static Pool* pool = new Pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8),
                               std::chrono::hours(24 * 365));
  return *pool;
}

Pool& blocking() {
  static Pool* pool = new Pool(Pool::kUnbounded, std::chrono::seconds(10), kBlockingTaskReserve);
  return *pool;
}

}  // namespace

Result<void> spawn(std::function<void()> task) { return workers().push(std::move(task)); }

Result<void> spawn_blocking(std::function<void()> task) { return blocking().push(std::move(task)); }

}  // namespace mb::fw
