#include "framework/dispatch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

  detail::mark_loop_ended();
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

TEST(Events, NamesAreCheckedByCharacter) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  constexpr Case kCases[] = {
      {"pinewell:event", true},          {"pinewell-service-stopped", true}, {"a/b_c", true},
      {"", false},                       {"has space", false},               {"quote\"", false},
      {"pinewell:startup-status", true}, {"dot.name", false},                {"\xC3\xA9", false},
  };
  for (auto const& c : kCases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace mb::fw
