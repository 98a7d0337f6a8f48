#include "framework/dispatch.h"

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "framework/async_runtime.h"
#include "framework/events.h"

namespace mb::fw {
namespace {

// Runs the main context until `done` or a deadline far beyond any fair wait.
template <class Done>
bool iterate_until(Done done) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(Dispatch, TasksOfEachThreadRunInTheOrderPosted) {
  detail::mark_main_thread();
  constexpr int kThreads = 4;
  constexpr int kTasks = 2000;
  std::vector<std::vector<int>> ran(kThreads);  // touched on the main thread only
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(run_on_main([&, t, i] { ran[t].push_back(i); }));
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(iterate_until([&] {
    for (auto const& one : ran) {
      if (one.size() < kTasks) return false;
    }
    return true;
  }));
  std::vector<int> in_order(kTasks);
  for (int i = 0; i < kTasks; ++i) in_order[i] = i;
  for (auto const& one : ran) EXPECT_EQ(one, in_order);
}

TEST(Dispatch, ATaskWaitingInANestedLoopLetsLaterTasksRunThere) {
  detail::mark_main_thread();
  std::vector<int> ran;  // touched on the main thread only
  bool waited = false;
  std::thread poster([&] {
    // As a clipboard read does: the task waits in a nested loop for what
    // later tasks bring.
    ASSERT_TRUE(run_on_main([&] {
      ran.push_back(0);
      waited = iterate_until([&] { return ran.size() == 3; });
      ran.push_back(3);
    }));
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(run_on_main([&, i] { ran.push_back(i); }));
  });
  poster.join();
  ASSERT_TRUE(iterate_until([&] { return ran.size() == 4; }));
  EXPECT_TRUE(waited);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Dispatch, AQueueThatStaysFullLetsTheWindowsRedraw) {
  detail::mark_main_thread();
  // A second of posted work, as a flood from the agent leaves: a source of
  // redraw priority must get its turn long before the queue is empty.
  constexpr int kTasks = 1000;
  int ran = 0;  // touched on the main thread only
  std::thread poster([&] {
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(run_on_main([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      }));
    }
  });
  poster.join();
  int ran_before_redraw = -1;
  auto redraw = [](gpointer data) -> gboolean {
    auto const* seen = static_cast<std::pair<int*, int*>*>(data);
    *seen->second = *seen->first;
    return G_SOURCE_REMOVE;
  };
  std::pair<int*, int*> seen{&ran, &ran_before_redraw};
  g_idle_add_full(GDK_PRIORITY_REDRAW, redraw, &seen, nullptr);
  ASSERT_TRUE(iterate_until([&] { return ran == kTasks && ran_before_redraw >= 0; }));
  // One slice of the queue runs between two turns of the loop; a tenth of it
  // leaves room for a slow machine.
  EXPECT_LT(ran_before_redraw, kTasks / 10) << "the redraw waited for " << ran_before_redraw << " posted tasks";
}

TEST(Dispatch, ASourceAlwaysReadyAboveTheQueueDoesNotStarveIt) {
  detail::mark_main_thread();
  // As WebKit's own dispatch under a page's flood of calls: ready at every
  // turn of the loop, at a priority above posted work's.
  GSource* busy = g_idle_source_new();
  g_source_set_priority(busy, G_PRIORITY_HIGH_IDLE);
  g_source_set_callback(
      busy,
      [](gpointer) -> gboolean {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr);
  g_source_attach(busy, nullptr);
  std::atomic<int> ran{0};
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_on_main([&] { ++ran; }));
  });
  poster.join();
  bool const done = iterate_until([&] { return ran.load() == 3; });
  g_source_destroy(busy);
  g_source_unref(busy);
  EXPECT_TRUE(done) << "posted tasks waited for a source that never stops being ready";
}

// A page that sends its next call as soon as the last is answered, its calls
// arriving through a source at WebKit's priority, ready while one is in.
struct CallingPage {
  GSource source;
  int in_host;
  int answered;
};

gboolean page_call_ready(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<CallingPage*>(source)->in_host > 0;
}

gboolean page_call_check(GSource* source) { return reinterpret_cast<CallingPage*>(source)->in_host > 0; }

gboolean page_call_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* page = reinterpret_cast<CallingPage*>(source);
  --page->in_host;
  (void)post_to_main([page] {
    ++page->answered;
    ++page->in_host;
  });
  return G_SOURCE_CONTINUE;
}

TEST(Dispatch, AnAnswerPostedOnTheMainThreadLetsADueRedrawInBeforeThePagesNextCall) {
  detail::mark_main_thread();
  // Answered inline, the next call would be in at once and the source
  // never stop being ready above the redraw.
  static GSourceFuncs funcs = {page_call_ready, page_call_check, page_call_dispatch, nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(CallingPage));
  auto* page = reinterpret_cast<CallingPage*>(source);
  page->in_host = 1;
  page->answered = 0;
  g_source_set_priority(source, G_PRIORITY_HIGH_IDLE);
  g_source_attach(source, nullptr);
  bool redrawn = false;
  g_idle_add_full(
      GDK_PRIORITY_REDRAW,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &redrawn, nullptr);
  bool const done = iterate_until([&] { return redrawn && page->answered > 0; });
  int const answered = page->answered;
  g_source_destroy(source);
  g_source_unref(source);
  EXPECT_TRUE(done) << "answered " << answered << " calls and never redrew";
}

// Last of the dispatch tests: the end of the loop is process-wide and cannot be undone.
TEST(Dispatch, PostsFromOtherThreadsAndFailsOnceTheLoopHasEnded) {
  detail::mark_main_thread();
  ASSERT_TRUE(is_main_thread());

  bool ran_inline = false;
  ASSERT_TRUE(run_on_main([&] { ran_inline = true; }));
  EXPECT_TRUE(ran_inline) << "the main thread runs its own task at once";

  std::atomic<bool> ran_posted{false};
  std::atomic<bool> off_main{false};
  std::thread poster([&] {
    off_main = !is_main_thread();
    ASSERT_TRUE(run_on_main([&] { ran_posted = is_main_thread(); }));
  });
  poster.join();
  EXPECT_TRUE(off_main);
  while (!ran_posted) g_main_context_iteration(nullptr, TRUE);

  Result<int> answered = unexpected(Error{"not run"});
  std::thread waiter([&] { answered = run_on_main_sync([] { return 42; }); });
  while (waiter.joinable()) {
    g_main_context_iteration(nullptr, FALSE);
    if (answered) waiter.join();
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 42);

  // Tasks still waiting at the end never run: they are let go, and a thread
  // waiting for one's value hears of the end instead of waiting for ever.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> const watched = held;
  std::thread([held = std::move(held)] { ASSERT_TRUE(run_on_main([held] {})); }).join();
  auto sentinel = std::make_shared<int>(0);
  auto answer = std::make_shared<std::promise<Result<int>>>();
  auto waiting = answer->get_future();
  // Detached: a waiter that never hears of the end must not hold up the test.
  std::thread([answer, sentinel] { answer->set_value(run_on_main_sync([sentinel] { return 1; })); }).detach();
  // Posted once the copy made for the queue holds the sentinel too.
  while (sentinel.use_count() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  detail::mark_loop_ended();
  EXPECT_TRUE(watched.expired()) << "a task that will never run is still held";
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the waiter never heard of the end";
  auto waited = waiting.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), kLoopEnded);

  auto refused = run_on_main([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kLoopEnded);
  std::thread late([] {
    auto result = run_on_main_sync([] { return 1; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kLoopEnded);
  });
  late.join();
}

TEST(AsyncRuntime, BlockingPoolRunsWaitingTasksSideBySide) {
  // Each task waits until all three have started: with fewer threads than
  // tasks this would never finish.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(spawn_blocking([&] {
      ++started;
      while (started < 3) std::this_thread::yield();
      ++finished;
    }));
  }
  while (finished < 3) std::this_thread::yield();
  EXPECT_EQ(finished, 3);
}

TEST(AsyncRuntime, WorkersSurviveATaskThatThrows) {
  ASSERT_TRUE(spawn([] { throw 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(spawn([&] { ran = true; }));
  while (!ran) std::this_thread::yield();
  EXPECT_TRUE(ran);
}

TEST(Events, NamesAreLettersDigitsAndFourMarks) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  // Letters are the Unicode Alphabetic property, digits the numbers (N*).
  constexpr Case kCases[] = {
      {"pinewell:event", true},
      {"pinewell-service-stopped", true},
      {"a/b_c", true},
      {"", true},
      {"\xC3\xA9v\xC3\xA9nement", true},               // "événement"
      {"\xE4\xBA\x8B\xE4\xBB\xB6", true},               // "事件"
      {"\xE0\xA4\x98\xE0\xA4\x9F\xE0\xA4\xA8\xE0\xA4\xBE", true},  // "घटना": its vowel sign is Alphabetic
      {"\xD9\xA3\xE2\x85\xAB\xC2\xB2", true},          // "٣Ⅻ²": Nd, Nl, No
      {"\xEF\xBC\xA1", true},                          // fullwidth "Ａ"
      {"has space", false},
      {"quote\"", false},
      {"dot.name", false},
      {"e\xCC\x81", false},                             // a combining accent is a mark, not a letter
      {"\xC2\xA0", false},                              // no-break space
      {"\xF0\x9F\x98\x80", false},                      // "😀"
      {"\xC3", false},                                   // cut UTF-8
      {"\xED\xA0\x80", false},                           // an encoded surrogate
      {std::string_view("a\0b", 3), false},
  };
  for (auto const& c : kCases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace mb::fw
