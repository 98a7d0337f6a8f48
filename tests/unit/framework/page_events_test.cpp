#include "framework/page_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mb::fw {
namespace {

constexpr PageEventLimits kSmall{.items = 4, .bytes = 4 * 1024, .handed_items = 2, .handed_bytes = 2 * 1024,
                                 .notice_reserve = 1};

PageEventQueue::Shared event(std::string payload, std::string name = "tick") {
  return std::make_shared<PageEvent const>(PageEvent{std::move(name), std::move(payload)});
}

// Payload text that makes an event cost `bytes` in all.
std::string costing(std::size_t bytes) { return std::string(bytes - kPageEventCost - 4, 'x'); }

// Hands on and runs everything, in order; the payloads as the page ran them.
std::vector<std::string> run_all(PageEventQueue& queue, std::uint64_t* reported = nullptr) {
  std::vector<std::string> ran;
  while (auto next = queue.take()) {
    ran.push_back(next->payload);
    std::uint64_t const dropped = queue.ran(PageEventQueue::cost_of(*next));
    if (reported && dropped) *reported = dropped;
  }
  return ran;
}

TEST(PageEvents, PastItsBoundAPageLosesLaterEventsAndGetsTheRestInOrder) {
  PageEventQueue queue(kSmall);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(queue.push(event(std::to_string(n)), EventClass::ordinary), n < 4) << n;
  EXPECT_EQ(queue.held_items(), 4u);
  EXPECT_EQ(queue.dropped(), 2u);
  std::uint64_t reported = 0;
  EXPECT_EQ(run_all(queue, &reported), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(reported, 2u) << "the count is told once the page holds nothing";
  EXPECT_EQ(queue.dropped(), 0u) << "a new count starts";
  EXPECT_EQ(queue.held_bytes(), 0u);
}

TEST(PageEvents, APageThatDoesNotRunHoldsOnlyItsShareHandedOn) {
  PageEventQueue queue(kSmall);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(queue.push(event(std::to_string(n)), EventClass::ordinary));
  auto first = queue.take();
  auto second = queue.take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(queue.take()) << "two are handed on and not run";
  EXPECT_EQ(queue.ran(PageEventQueue::cost_of(*first)), 0u);
  auto third = queue.take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->payload, "2");
}

TEST(PageEvents, BytesBoundWhatWaitsAndALargeEventGoesAlone) {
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
    PageEventQueue queue(kSmall);
    for (std::size_t i = 0; i < c.costs.size(); ++i) {
      EXPECT_EQ(queue.push(event(costing(std::max<std::size_t>(c.costs[i], kPageEventCost + 4))),
                           EventClass::ordinary),
                c.taken[i])
          << c.name << " #" << i;
    }
  }
  // One event over the handed-on bytes is handed on once nothing else is.
  PageEventQueue queue(kSmall);
  ASSERT_TRUE(queue.push(event(costing(600)), EventClass::ordinary));
  ASSERT_TRUE(queue.push(event(costing(3000)), EventClass::ordinary));
  auto small = queue.take();
  ASSERT_TRUE(small);
  EXPECT_FALSE(queue.take());
  queue.ran(PageEventQueue::cost_of(*small));
  EXPECT_TRUE(queue.take());
}

TEST(PageEvents, NoticesPassTheBoundWithinTheirReserve) {
  PageEventQueue queue(kSmall);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(queue.push(event(std::to_string(n)), EventClass::ordinary));
  EXPECT_FALSE(queue.push(event("late"), EventClass::ordinary));
  EXPECT_TRUE(queue.push(event("stopped"), EventClass::notice));
  EXPECT_FALSE(queue.push(event("stopped again"), EventClass::notice)) << "past the reserve";
  EXPECT_EQ(run_all(queue), (std::vector<std::string>{"0", "1", "2", "3", "stopped"}));
}

TEST(PageEvents, AGoneWindowForgetsWhatWaitsAndTellsWhatWasDropped) {
  PageEventQueue queue(kSmall);
  for (int n = 0; n < 5; ++n) (void)queue.push(event(std::to_string(n)), EventClass::ordinary);
  ASSERT_TRUE(queue.take());
  EXPECT_EQ(queue.clear(), 1u);
  EXPECT_EQ(queue.held_items(), 0u);
  EXPECT_FALSE(queue.take());
  EXPECT_TRUE(queue.push(event("next"), EventClass::ordinary));
  EXPECT_EQ(dropped_events_text("pet-1", 3),
            "Dropped 3 events for the window `pet-1`: its page did not run the ones before them in time.");
}

}  // namespace
}  // namespace mb::fw
