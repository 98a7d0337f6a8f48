// Main-thread dispatch: the one way other threads reach GTK and WebKit.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "core/result.h"

namespace mb::fw {

// The text every dispatch failure carries once the event loop is gone.
inline constexpr char kLoopEnded[] = "the event loop has ended";

// True on the thread that built the application (the GTK main thread).
bool is_main_thread();

// Runs `fn` on the main thread: at once when called there, else posted to the
// event loop, where posted tasks run in the order posted, after input, layout
// and redraw that are due, or, once they have waited 20 ms, in a slice of
// their own ahead of them. Fails with kLoopEnded once the loop has ended; a
// task still waiting at the end never runs and is let go then.
Result<void> run_on_main(std::function<void()> fn);

// As run_on_main, but queued on the main thread too: what the task sets
// going (a page's next call, once its last is answered) waits for the loop
// to have seen its input and redraw.
Result<void> post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its value. Runs inline on the
// main thread itself, so it never deadlocks there.
template <class F, class T = std::invoke_result_t<F>>
Result<T> run_on_main_sync(F fn) {
  if (is_main_thread()) {
    if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The task alone holds the promise: let go unrun, it breaks it.
  auto posted = run_on_main([promise = std::move(promise), fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<T>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  if (!posted) return unexpected(posted.error());
  // The loop may end with the task still queued: the promise is then broken.
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (std::future_error const&) {
    return unexpected(Error{kLoopEnded});
  }
}

namespace detail {
// Called by the application: marks the calling thread as the main thread, and
// the end of the loop.
void mark_main_thread();
void mark_loop_ended();
}  // namespace detail

}  // namespace mb::fw
