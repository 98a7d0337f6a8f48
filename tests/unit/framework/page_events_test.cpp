#include "framework/page_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mb::fw {
namespace {

using namespace std::chrono_literals;

constexpr PageEventLimits kSmall{.items = 4,
                                 .bytes = 4 * 1024,
                                 .handed_items = 2,
                                 .handed_bytes = 2 * 1024,
                                 .notice_reserve = 1,
                                 .budget_bytes = 8 * 1024,
                                 .stall = 30s};

PageEventLimits stalling_after(PageClock::duration stall) {
  PageEventLimits limits = kSmall;
  limits.stall = stall;
  return limits;
}

PageEventQueue::Shared event(std::string payload) {
  return std::make_shared<PageEvent const>(PageEvent{"tick", std::move(payload)});
}

// Payload text that makes an event cost `bytes` in all.
std::string costing(std::size_t bytes) { return std::string(bytes - kPageEventCost - 4, 'x'); }

struct Pages {
  explicit Pages(PageEventLimits limits = kSmall, int count = 1) : hub(limits), queues(count) {
    for (auto& queue : queues) hub.attach(queue);
  }
  ~Pages() {
    for (auto& queue : queues) hub.detach(queue);
  }

  bool push(std::string payload, int page = 0, EventClass kind = EventClass::ordinary, Pace pace = Pace::never_wait) {
    auto& queue = queues[page];
    return hub.push(queue, hub.document(queue), event(std::move(payload)), kind, pace).taken;
  }

  // Hands on and runs everything the page may take, in order; the payloads
  // as the page ran them, and the count it reported as dropped.
  std::vector<std::string> run_all(int page = 0, std::uint64_t* reported = nullptr) {
    std::vector<std::string> ran;
    for (;;) {
      auto handed = hub.take(queues[page]);
      if (handed.events.empty()) return ran;
      for (auto const& next : handed.events) {
        ran.push_back(next->payload);
        auto const dropped = hub.ran(queues[page], handed.document, PageEventQueue::cost_of(*next), true);
        if (reported && dropped) *reported = dropped;
      }
    }
  }

  PageEventHub hub;
  std::vector<PageEventQueue> queues;
};

// A page gets its next batch only once it has run the last: a flood never
// keeps its web process from the moment in which it paints.
TEST(PageEvents, APageGetsItsNextBatchOnceItHasRunTheLast) {
  Pages pages;
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  auto& queue = pages.queues[0];
  auto first = pages.hub.take(queue);
  ASSERT_EQ(first.events.size(), 2u);
  pages.hub.ran(queue, first.document, PageEventQueue::cost_of(*first.events[0]), true);
  EXPECT_TRUE(pages.hub.take(queue).events.empty());
  pages.hub.ran(queue, first.document, PageEventQueue::cost_of(*first.events[1]), true);
  auto second = pages.hub.take(queue);
  ASSERT_EQ(second.events.size(), 2u);
  EXPECT_EQ(second.events[0]->payload, "2");
}

TEST(PageEvents, APageThatRunsItsEventsLosesNoneTheEmitterWaitsForIt) {
  Pages pages;
  constexpr int kSent = 200;
  std::atomic<int> pushed{0};
  std::thread emitter([&] {
    for (int n = 0; n < kSent; ++n) {
      EXPECT_TRUE(pages.push(std::to_string(n), 0, EventClass::ordinary, Pace::wait)) << n;
      ++pushed;
    }
  });
  std::vector<std::string> ran;
  std::size_t most = 0;
  while (ran.size() < kSent) {
    most = std::max(most, pages.hub.held_items(pages.queues[0]));
    auto handed = pages.hub.take(pages.queues[0]);
    for (auto const& next : handed.events) {
      std::this_thread::sleep_for(100us);  // a page that takes its time
      ran.push_back(next->payload);
      EXPECT_EQ(pages.hub.ran(pages.queues[0], handed.document, PageEventQueue::cost_of(*next), true), 0u)
          << "counted a drop";
    }
    if (handed.events.empty()) std::this_thread::yield();
  }
  emitter.join();
  for (int n = 0; n < kSent; ++n) ASSERT_EQ(ran[n], std::to_string(n));
  EXPECT_LE(most, kSmall.items) << "held past its bound";
}

TEST(PageEvents, AStalledPageIsNotWaitedForAndLosesWhatPassesItsBound) {
  Pages pages(stalling_after(500ms));
  auto& queue = pages.queues[0];
  // Idle long before the flood: its clock starts with what it is given.
  std::this_thread::sleep_for(700ms);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  EXPECT_FALSE(pages.hub.stalled(queue)) << "stalled as soon as it was given something";
  auto handed = pages.hub.take(queue);
  ASSERT_EQ(handed.events.size(), 2u);
  // It runs none of them: the waiting emitter goes on once the page stalls.
  EXPECT_FALSE(pages.push("late", 0, EventClass::ordinary, Pace::wait));
  EXPECT_TRUE(pages.hub.stalled(queue));
  EXPECT_FALSE(pages.push("later", 0, EventClass::ordinary, Pace::wait));
  std::uint64_t reported = 0;
  for (auto const& next : handed.events) reported += pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*next), true);
  EXPECT_FALSE(pages.hub.stalled(queue)) << "it ran again";
  EXPECT_EQ(pages.run_all(0, &reported), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(reported, 2u) << "the count is told once the page holds nothing";
}

TEST(PageEvents, AnEmitterThatNeverWaitsLosesWhatPassesTheBoundOfARunningPage) {
  Pages pages;
  for (int n = 0; n < 6; ++n) EXPECT_EQ(pages.push(std::to_string(n)), n < 4) << n;
  std::uint64_t reported = 0;
  EXPECT_EQ(pages.run_all(0, &reported), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(reported, 2u);
}

TEST(PageEvents, BytesBoundWhatAPageHoldsAndALargeEventGoesAlone) {
  struct Case {
    char const* name;
    std::vector<std::size_t> costs;  // pushed in order
    std::vector<bool> taken;
  };
  std::vector<Case> const cases = {
      {"to the byte bound", {2048, 2048, 1}, {true, true, false}},
      {"larger than the bound alone", {5000, 1}, {true, false}},
      {"larger than the bound behind another", {300, 5000, 300}, {true, false, true}},
  };
  for (auto const& c : cases) {
    Pages pages;
    for (std::size_t i = 0; i < c.costs.size(); ++i)
      EXPECT_EQ(pages.push(costing(std::max<std::size_t>(c.costs[i], kPageEventCost + 4))), c.taken[i])
          << c.name << " #" << i;
  }
  // One event over the handed-on bytes is handed on once nothing else is.
  Pages pages;
  auto& queue = pages.queues[0];
  ASSERT_TRUE(pages.push(costing(600)));
  ASSERT_TRUE(pages.push(costing(3000)));
  auto small = pages.hub.take(queue);
  ASSERT_EQ(small.events.size(), 1u);
  EXPECT_TRUE(pages.hub.take(queue).events.empty());
  pages.hub.ran(queue, small.document, PageEventQueue::cost_of(*small.events[0]), true);
  EXPECT_EQ(pages.hub.take(queue).events.size(), 1u);
}

TEST(PageEvents, NoticesPassTheBoundWithinTheirReserve) {
  Pages pages;
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  EXPECT_FALSE(pages.push("late"));
  EXPECT_TRUE(pages.push("stopped", 0, EventClass::notice));
  EXPECT_FALSE(pages.push("stopped again", 0, EventClass::notice)) << "past the reserve";
  EXPECT_EQ(pages.run_all(), (std::vector<std::string>{"0", "1", "2", "3", "stopped"}));
}

TEST(PageEvents, AllPagesShareOneBudgetAndStalledPagesGiveWayFirst) {
  // Pages of 4 KiB each; 8 KiB for what waits in all of them.
  Pages pages(stalling_after(500ms), 3);
  auto& stuck = pages.queues[0];
  auto const kiB = costing(1000);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(pages.push(kiB + std::to_string(n), 0));
  auto handed = pages.hub.take(stuck);
  ASSERT_EQ(handed.events.size(), 2u);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(pages.hub.stalled(stuck));
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(kiB, 1));
  EXPECT_FALSE(pages.push(kiB + "3", 0)) << "a stalled page took more with half the budget used";
  // Page 2 is not stalled: the stalled page makes room for it.
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(pages.push(kiB, 2, EventClass::ordinary, Pace::wait)) << n;
    EXPECT_LE(pages.hub.waiting_bytes(), kSmall.budget_bytes);
  }
  EXPECT_EQ(pages.run_all(2).size(), 4u);
  std::uint64_t reported = 0;
  for (auto const& next : handed.events) reported += pages.hub.ran(stuck, handed.document, PageEventQueue::cost_of(*next), true);
  EXPECT_EQ(reported, 2u) << "the one it could not take and the one that gave way";
  EXPECT_TRUE(pages.run_all(0).empty());
}

TEST(PageEvents, ANewDocumentGetsNoneOfWhatWaitedForTheOldOneAndTheCountIsTrue) {
  Pages pages;
  auto& queue = pages.queues[0];
  std::uint64_t const old_document = pages.hub.document(queue);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  auto handed = pages.hub.take(queue);
  ASSERT_EQ(handed.events.size(), 2u);
  EXPECT_EQ(pages.hub.forget_document(queue), 2u) << "what waited";
  EXPECT_FALSE(pages.hub.push(queue, old_document, event("meant for the old one"), EventClass::ordinary,
                              Pace::wait).taken);
  ASSERT_TRUE(pages.push("new"));
  std::uint64_t reported = 0;
  EXPECT_EQ(pages.run_all(0, &reported), (std::vector<std::string>{"new"}));
  EXPECT_EQ(reported, 0u) << "told while the old document's calls are still out";
  // The two handed on: one did not run in the old document, one did; the
  // count (with the one meant for the old document) is told once both are back.
  EXPECT_EQ(pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*handed.events[0]), false), 0u);
  EXPECT_EQ(pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*handed.events[1]), true), 2u);
  // A failed run in the current document counts too.
  ASSERT_TRUE(pages.push("lost"));
  auto lost = pages.hub.take(queue);
  EXPECT_EQ(pages.hub.ran(queue, lost.document, PageEventQueue::cost_of(*lost.events[0]), false), 1u);
}

TEST(PageEvents, AGoneWindowCountsWhatItHeld) {
  Pages pages;
  auto& queue = pages.queues[0];
  for (int n = 0; n < 5; ++n) (void)pages.push(std::to_string(n));
  ASSERT_FALSE(pages.hub.take(queue).events.empty());
  EXPECT_EQ(pages.hub.detach(queue), 5u);
  EXPECT_EQ(pages.hub.waiting_bytes(), 0u);
  EXPECT_FALSE(pages.push("after")) << "taken for a gone window";
  EXPECT_EQ(dropped_events_text("pet-1", 3),
            "Dropped 3 events for the window `pet-1`: its page did not run the ones before them in time.");
}

}  // namespace
}  // namespace mb::fw
