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

// 8 KiB for what waits in all pages: about 30 small events.
constexpr PageEventLimits kSmall{.handed_items = 2,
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

  // Hands on one batch and runs none of it: a page that stopped in a dialog.
  HandOff hand_on(int page = 0) { return hub.take(queues[page]); }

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
  std::thread emitter([&] {
    for (int n = 0; n < kSent; ++n) EXPECT_TRUE(pages.push(std::to_string(n), 0, EventClass::ordinary, Pace::wait)) << n;
  });
  std::vector<std::string> ran;
  std::size_t most = 0;
  while (ran.size() < kSent) {
    most = std::max(most, pages.hub.waiting_bytes());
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
  EXPECT_LE(most, kSmall.budget_bytes) << "held past the budget";
}

// Sixteen of these fill the budget exactly.
std::string const kSixteenth = costing(512);

TEST(PageEvents, AnEmitterWaitsForNoPageWhileTheBudgetHasRoom) {
  Pages pages(stalling_after(2s), 2);
  // Page 0 runs nothing of what it is handed, yet is not stalled: the
  // emitter goes on until the budget is full, and other pages are served.
  ASSERT_TRUE(pages.push("first", 0, EventClass::ordinary, Pace::wait));
  ASSERT_EQ(pages.hand_on(0).events.size(), 1u);
  for (int n = 0; n < 15; ++n) ASSERT_TRUE(pages.push(kSixteenth, 0, EventClass::ordinary, Pace::wait)) << n;
  EXPECT_FALSE(pages.hub.stalled(pages.queues[0]));
  ASSERT_TRUE(pages.push(kSixteenth, 1, EventClass::ordinary, Pace::wait));
  EXPECT_EQ(pages.hub.waiting_bytes(), kSmall.budget_bytes);
  // The budget is full: the emitter waits until page 0 stalls and gives way.
  ASSERT_TRUE(pages.push("other", 1, EventClass::ordinary, Pace::wait));
  EXPECT_TRUE(pages.hub.stalled(pages.queues[0]));
  EXPECT_EQ(pages.run_all(1), (std::vector<std::string>{kSixteenth, "other"}));
  EXPECT_EQ(pages.hub.held_items(pages.queues[0]), 15u) << "one gave way";
}

TEST(PageEvents, AStalledPageLosesNothingUntilTheBudgetIsFull) {
  Pages pages(stalling_after(1s));
  auto& queue = pages.queues[0];
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(pages.push("handed " + std::to_string(n)));
  auto handed = pages.hand_on();
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(pages.hub.stalled(queue));
  auto const numbered = [](int n) { return costing(511) + std::to_string(n % 10); };
  for (int n = 0; n < 16; ++n) EXPECT_TRUE(pages.push(numbered(n))) << n;
  // Full, and no other page gives way: its newest, this one, is dropped.
  EXPECT_FALSE(pages.push("late", 0, EventClass::ordinary, Pace::wait));
  std::uint64_t reported = 0;
  for (auto const& next : handed.events) reported += pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*next), true);
  EXPECT_FALSE(pages.hub.stalled(queue)) << "it ran again";
  auto const ran = pages.run_all(0, &reported);
  ASSERT_EQ(ran.size(), 16u);
  for (int n = 0; n < 16; ++n) EXPECT_EQ(ran[n], numbered(n));
  EXPECT_EQ(reported, 1u) << "the count is told once the page holds nothing";
}

TEST(PageEvents, APageWhoseDialogClosedIsNotStalledFromThatMoment) {
  Pages pages(stalling_after(1s));
  auto& queue = pages.queues[0];
  ASSERT_TRUE(pages.push("handed"));
  ASSERT_EQ(pages.hand_on().events.size(), 1u);
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(pages.hub.stalled(queue));
  pages.hub.resumed(queue);
  EXPECT_FALSE(pages.hub.stalled(queue));
}

// A page in a dialog runs nothing: its stall time runs from the dialog's
// opening, not from the first event it is sent after it.
TEST(PageEvents, APageInADialogIsStalledFromTheDialogsOpening) {
  Pages pages(stalling_after(300ms));
  auto& queue = pages.queues[0];
  pages.hub.dialog_opened(queue);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(pages.push("after the dialog opened"));
  EXPECT_TRUE(pages.hub.stalled(queue));
  pages.hub.resumed(queue);
  EXPECT_FALSE(pages.hub.stalled(queue)) << "its dialog closed";
  // A new document has no dialog open.
  pages.hub.dialog_opened(queue);
  (void)pages.hub.forget_document(queue);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(pages.push("in the new document"));
  EXPECT_FALSE(pages.hub.stalled(queue));
}

// An emitter held up by a full budget goes on as soon as its event fits,
// not once half the budget is free.
TEST(PageEvents, AnEmitterHeldUpGoesOnAsSoonAsItsEventFits) {
  Pages pages;
  auto const kiB = costing(1024);
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(pages.push(kiB)) << n;
  std::atomic<bool> taken = false;
  std::thread emitter([&] { taken = pages.push(kiB, 0, EventClass::ordinary, Pace::wait); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(taken) << "taken past a full budget";
  auto const handed = pages.hand_on();  // two of eight: a quarter free
  ASSERT_EQ(handed.events.size(), 2u);
  auto const deadline = PageClock::now() + 10s;  // far below the stall time
  while (!taken && PageClock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(taken);
  (void)pages.hub.forget_document(pages.queues[0]);  // ends the emitter's wait if it still waits
  emitter.join();
}

// Drops of a gone document are told within the stall time, even when one of
// its calls never comes back.
TEST(PageEvents, AGoneDocumentsCountIsToldWhenItsCallsDoNotComeBack) {
  Pages pages;
  auto& queue = pages.queues[0];
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  auto const handed = pages.hub.take(queue);
  ASSERT_EQ(handed.events.size(), 2u);
  EXPECT_EQ(pages.hub.forget_document(queue), 0u) << "its calls are out";
  EXPECT_EQ(pages.hub.tell_stale(queue), 3u) << "the one that waited and the two out";
  EXPECT_EQ(pages.hub.tell_stale(queue), 0u) << "told once";
  EXPECT_EQ(pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*handed.events[0]), false), 0u)
      << "one back after the count was told";
}

TEST(PageEvents, AnEmitterThatNeverWaitsLosesOnlyWhatAFullBudgetCannotTake) {
  Pages pages;
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(pages.push(kSixteenth)) << n;
  EXPECT_FALSE(pages.push("late"));
  // The host's own notice passes a full budget, within its reserve.
  EXPECT_TRUE(pages.push("stopped", 0, EventClass::notice));
  EXPECT_FALSE(pages.push("stopped again", 0, EventClass::notice)) << "past the reserve";
  std::uint64_t reported = 0;
  auto const ran = pages.run_all(0, &reported);
  ASSERT_EQ(ran.size(), 17u);
  EXPECT_EQ(ran.front(), "stopped") << "behind what waits";
  EXPECT_EQ(reported, 2u);
}

TEST(PageEvents, TheBudgetCountsBytesAndALargeEventGoesAlone) {
  struct Case {
    char const* name;
    std::vector<std::size_t> costs;  // pushed in order
    std::vector<bool> taken;
  };
  std::vector<Case> const cases = {
      {"to the budget", {4096, 4096, 300}, {true, true, false}},
      {"larger than the budget alone", {9000, 300}, {true, false}},
      {"larger than the budget behind another", {300, 9000, 300}, {true, false, true}},
  };
  for (auto const& c : cases) {
    Pages pages;
    for (std::size_t i = 0; i < c.costs.size(); ++i)
      EXPECT_EQ(pages.push(costing(c.costs[i])), c.taken[i]) << c.name << " #" << i;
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

// A full budget passes one event at a time to a page that holds nothing: it
// is handed on at once, and no stalled page loses one for it.
TEST(PageEvents, AFullBudgetPassesOneEventAtATimeToAPageThatHoldsNothing) {
  Pages pages(kSmall, 3);
  auto push_to = [&](int page) {
    return pages.hub.push(pages.queues[page], pages.hub.document(pages.queues[page]), event(costing(6000)),
                          EventClass::ordinary, Pace::never_wait);
  };
  ASSERT_TRUE(pages.push(costing(6000), 0));
  ASSERT_EQ(pages.hand_on(0).events.size(), 1u);
  ASSERT_TRUE(pages.push(costing(7000), 0));
  // Full. Page 1 holds nothing: its event passes; page 0 keeps what it kept.
  auto const passing = push_to(1);
  EXPECT_TRUE(passing.taken && passing.passing);
  EXPECT_EQ(pages.hub.held_items(pages.queues[0]), 2u);
  EXPECT_FALSE(push_to(2).taken) << "a second one past the budget";
  std::thread waiter([&] { pages.hub.passed(); });
  EXPECT_EQ(pages.hand_on(1).events.size(), 1u);
  waiter.join();
  EXPECT_EQ(pages.hub.waiting_bytes(), 7000u);
  EXPECT_TRUE(push_to(2).passing) << "the next passes once the last was handed on";
  EXPECT_FALSE(push_to(1).taken) << "page 1 holds the one it was handed";
  // A document gone with the event that passed lets the next pass.
  EXPECT_EQ(pages.hub.forget_document(pages.queues[2]), 2u) << "the one refused and the one passing";
  EXPECT_TRUE(push_to(2).passing);
}

// An event of 3000 or more goes to the web engine alone.
PageEventLimits with_large_events() {
  PageEventLimits limits = kSmall;
  limits.large_bytes = 3000;
  return limits;
}

// The engine copies a large event several times over: one at a time is in
// its hands, whatever the pages, until its page ran it or its window went.
TEST(PageEvents, OneLargeEventIsInTheEnginesHandsAtATime) {
  struct Case {
    char const* name;
    bool (*let_go)(Pages&, HandOff const&);
  };
  std::vector<Case> const cases = {
      {"its page ran it",
       [](Pages& pages, HandOff const& handed) {
         pages.hub.ran(pages.queues[0], handed.document, PageEventQueue::cost_of(*handed.events[0]), true);
         return pages.hub.engine_done(pages.queues[0], handed.first);
       }},
      {"its window is gone",
       [](Pages& pages, HandOff const&) {
         pages.hub.detach(pages.queues[0]);
         return true;
       }},
  };
  for (auto const& c : cases) {
    Pages pages(with_large_events(), 3);
    ASSERT_TRUE(pages.push(costing(3000), 0));
    ASSERT_TRUE(pages.push(costing(3000), 1));
    auto const first = pages.hand_on(0);
    ASSERT_EQ(first.events.size(), 1u) << c.name;
    EXPECT_EQ(pages.hub.engine_bytes(), 3000u) << c.name;
    EXPECT_TRUE(pages.hand_on(1).events.empty()) << c.name << ": a second large one while the first is in its hands";
    ASSERT_TRUE(pages.push("small", 2));
    EXPECT_EQ(pages.hand_on(2).events.size(), 1u) << c.name << ": small events go meanwhile";
    EXPECT_FALSE(pages.hub.engine_done(pages.queues[1], first.first)) << c.name << ": another page's word";
    EXPECT_FALSE(pages.hub.engine_done(pages.queues[0], first.first + 1)) << c.name << ": another event's word";
    EXPECT_TRUE(c.let_go(pages, first)) << c.name;
    EXPECT_EQ(pages.hub.engine_bytes(), 0u) << c.name;
    EXPECT_EQ(pages.hand_on(1).events.size(), 1u) << c.name << ": the next goes once the first is let go";
    EXPECT_EQ(pages.hub.engine_bytes(), 3000u) << c.name;
  }
}

// A page in a dialog runs nothing: its large event waits in the budget, not
// in the engine's hands, so another page's goes at once; it is handed once
// the dialog closes.
TEST(PageEvents, APageInADialogKeepsItsLargeEventOutOfTheEnginesHands) {
  Pages pages(with_large_events(), 2);
  pages.hub.dialog_opened(pages.queues[0]);
  ASSERT_TRUE(pages.push(costing(3000), 0));
  EXPECT_TRUE(pages.hand_on(0).events.empty()) << "handed to a page in a dialog";
  ASSERT_TRUE(pages.push(costing(3000), 1));
  auto const other = pages.hand_on(1);
  ASSERT_EQ(other.events.size(), 1u) << "held back by a page in a dialog";
  pages.hub.ran(pages.queues[1], other.document, PageEventQueue::cost_of(*other.events[0]), true);
  ASSERT_TRUE(pages.hub.engine_done(pages.queues[1], other.first));
  pages.hub.resumed(pages.queues[0]);
  EXPECT_EQ(pages.hand_on(0).events.size(), 1u) << "not handed once the dialog closed";
}

// An emitter whose event passed a full budget reads its next only once no
// large event is in the engine's hands: it never holds a line meanwhile.
TEST(PageEvents, AnEmitterPastAFullBudgetWaitsForTheEngine) {
  Pages pages(with_large_events(), 3);
  ASSERT_TRUE(pages.push(costing(3000), 0));
  auto const large = pages.hand_on(0);
  ASSERT_EQ(large.events.size(), 1u);
  // Page 2 keeps what fills the budget; page 1 holds nothing, so its event passes.
  ASSERT_TRUE(pages.push("held", 2));
  ASSERT_EQ(pages.hand_on(2).events.size(), 1u);
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(pages.push(kSixteenth, 2)) << n;
  auto const passing = pages.hub.push(pages.queues[1], pages.hub.document(pages.queues[1]), event("passing"),
                                      EventClass::ordinary, Pace::wait);
  ASSERT_TRUE(passing.passing);
  ASSERT_EQ(pages.hand_on(1).events.size(), 1u);
  std::atomic<bool> let_go{false};
  std::thread engine([&] {
    let_go = true;
    EXPECT_TRUE(pages.hub.engine_done(pages.queues[0], large.first));
  });
  pages.hub.passed();
  EXPECT_TRUE(let_go) << "went on while the engine had a large event";
  engine.join();
}

TEST(PageEvents, StalledPagesGiveWayTheOneThatKeepsTheMostFirst) {
  Pages pages(stalling_after(500ms), 3);
  auto const kiB = costing(1000);
  // Pages 0 and 1 are handed one event each and run neither: both stall.
  for (int page : {0, 1}) {
    ASSERT_TRUE(pages.push("handed", page));
    ASSERT_EQ(pages.hand_on(page).events.size(), 1u);
  }
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(pages.hub.stalled(pages.queues[0]) && pages.hub.stalled(pages.queues[1]));
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(pages.push(kiB + std::to_string(n), 0)) << n;
  ASSERT_TRUE(pages.push(kiB + "a", 1));
  ASSERT_TRUE(pages.push(kiB + "b", 1));
  // Full. Stalled page 1 asks: page 0, which keeps more, gives way.
  ASSERT_TRUE(pages.push(kiB + "c", 1));
  // Page 2 runs its events: stalled pages give way, the one that keeps the most first.
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(pages.push(kiB, 2, EventClass::ordinary, Pace::wait)) << n;
    EXPECT_LE(pages.hub.waiting_bytes(), kSmall.budget_bytes);
  }
  EXPECT_EQ(pages.run_all(2).size(), 4u);
  // Page 2's first passed the full budget: it held nothing.
  EXPECT_EQ(pages.hub.held_items(pages.queues[0]), 1u + 2u) << "kept 0 and 1";
  EXPECT_EQ(pages.hub.held_items(pages.queues[1]), 1u + 3u) << "kept a, b and c";
}

TEST(PageEvents, ANewDocumentGetsNoneOfWhatWaitedForTheOldOneAndItsCountIsToldOnce) {
  Pages pages;
  auto& queue = pages.queues[0];
  std::uint64_t const old_document = pages.hub.document(queue);
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  auto handed = pages.hub.take(queue);
  ASSERT_EQ(handed.events.size(), 2u);
  EXPECT_EQ(pages.hub.forget_document(queue), 0u) << "told while the old document's calls are still out";
  EXPECT_FALSE(pages.hub.push(queue, old_document, event("meant for the old one"), EventClass::ordinary,
                              Pace::wait).taken);
  ASSERT_TRUE(pages.push("new"));
  std::uint64_t reported = 0;
  EXPECT_EQ(pages.run_all(0, &reported), (std::vector<std::string>{"new"}));
  EXPECT_EQ(reported, 0u);
  // The two handed on: one did not run in the old document, one did. One
  // count for the change: what waited, the one meant for the old document,
  // and the one it did not run.
  EXPECT_EQ(pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*handed.events[0]), false), 0u);
  EXPECT_EQ(pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*handed.events[1]), true), 4u);
  // A change with nothing out is told at once.
  ASSERT_TRUE(pages.push("waiting"));
  EXPECT_EQ(pages.hub.forget_document(queue), 1u);
  // A failed run in the current document counts too.
  ASSERT_TRUE(pages.push("lost"));
  auto lost = pages.hub.take(queue);
  EXPECT_EQ(pages.hub.ran(queue, lost.document, PageEventQueue::cost_of(*lost.events[0]), false), 1u);
}

// Event 0 opened a dialog: the page said it had begun one of the two handed
// on. However its document ends, that one ran; the other and the two that
// waited are one count.
TEST(PageEvents, AnEventThePageHadBegunRanWhateverBecomesOfItsCall) {
  enum class End { calls_fail, calls_back_after, calls_back_after_out_of_order, calls_never_back, window_closed };
  for (auto const end : {End::calls_fail, End::calls_back_after, End::calls_back_after_out_of_order,
                         End::calls_never_back, End::window_closed}) {
    SCOPED_TRACE(static_cast<int>(end));
    Pages pages;
    auto& queue = pages.queues[0];
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
    auto const handed = pages.hub.take(queue);
    ASSERT_EQ(handed.events.size(), 2u);
    pages.hub.began(queue, 1);
    auto back = [&](std::size_t at) {
      return pages.hub.ran(queue, handed.document, PageEventQueue::cost_of(*handed.events[at]), false,
                           handed.first + at);
    };
    std::uint64_t told = 0;
    switch (end) {
      case End::calls_fail:
        EXPECT_EQ(back(0), 0u);
        EXPECT_EQ(back(1), 0u) << "two still wait";
        told = pages.hub.forget_document(queue);
        break;
      case End::calls_back_after:
        EXPECT_EQ(pages.hub.forget_document(queue), 0u);
        EXPECT_EQ(back(0), 0u);
        told = back(1);
        break;
      case End::calls_back_after_out_of_order:
        EXPECT_EQ(pages.hub.forget_document(queue), 0u);
        EXPECT_EQ(back(1), 0u);
        told = back(0);
        break;
      case End::calls_never_back:
        EXPECT_EQ(pages.hub.forget_document(queue), 0u);
        told = pages.hub.tell_stale(queue);
        break;
      case End::window_closed:
        told = pages.hub.detach(queue);
        break;
    }
    EXPECT_EQ(told, 3u);
  }
}

TEST(PageEvents, APagesWordCountsOnlyWhatItsDocumentWasHanded) {
  Pages pages;
  auto& queue = pages.queues[0];
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  auto const old_calls = pages.hub.take(queue);
  ASSERT_EQ(old_calls.events.size(), 2u);
  EXPECT_EQ(pages.hub.forget_document(queue), 0u);
  // The new document claims more than it was handed: only its own one ran.
  ASSERT_TRUE(pages.push("new"));
  auto const new_call = pages.hub.take(queue);
  pages.hub.began(queue, 5);
  EXPECT_EQ(pages.hub.ran(queue, old_calls.document, PageEventQueue::cost_of(*old_calls.events[0]), false,
                          old_calls.first),
            0u);
  EXPECT_EQ(pages.hub.ran(queue, old_calls.document, PageEventQueue::cost_of(*old_calls.events[1]), false,
                          old_calls.first + 1),
            2u)
      << "the old document's calls were not its own";
  ASSERT_TRUE(pages.push("next"));
  ASSERT_TRUE(pages.push("after"));
  EXPECT_EQ(pages.hub.ran(queue, new_call.document, PageEventQueue::cost_of(*new_call.events[0]), false,
                          new_call.first),
            0u)
      << "it ran";
  auto const later = pages.hub.take(queue);
  ASSERT_EQ(later.events.size(), 2u);
  EXPECT_EQ(pages.hub.ran(queue, later.document, PageEventQueue::cost_of(*later.events[0]), false, later.first), 0u);
  EXPECT_EQ(pages.hub.ran(queue, later.document, PageEventQueue::cost_of(*later.events[1]), false, later.first + 1),
            2u)
      << "handed after its word: not begun";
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

// The host's notices (the agent's end) go ahead of the ordinary events that
// wait, behind what the page was handed and behind earlier notices.
TEST(PageEvents, ANoticeGoesAheadOfWhatWaits) {
  Pages pages;
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(pages.push(std::to_string(n)));
  auto handed = pages.hand_on();
  ASSERT_EQ(handed.events.size(), 2u);
  ASSERT_TRUE(pages.push("later"));
  ASSERT_TRUE(pages.push("first notice", 0, EventClass::notice));
  ASSERT_TRUE(pages.push("second notice", 0, EventClass::notice));
  std::vector<std::string> ran;
  for (auto const& next : handed.events) {
    ran.push_back(next->payload);
    pages.hub.ran(pages.queues[0], handed.document, PageEventQueue::cost_of(*next), true);
  }
  for (auto& next : pages.run_all()) ran.push_back(std::move(next));
  EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "first notice", "second notice", "2", "3", "later"}));
}

// Events of the emitters that wait, numbered as the agent's connections are.
bool push_from(Pages& pages, std::uint64_t source, std::string payload, int page = 0, Pace pace = Pace::wait) {
  auto& queue = pages.queues[page];
  return pages.hub.push(queue, pages.hub.document(queue), event(std::move(payload)), EventClass::ordinary, pace, source)
      .taken;
}

// A page that runs its events but is far behind: the emitter waits for it
// while its source lives, and no more once the source has ended.
TEST(PageEvents, AnEndedSourceStopsWaitingAndLosesOnlyWhatFindsNoRoom) {
  Pages pages;  // stalls after 30 s: never within this test
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(push_from(pages, 1, kSixteenth)) << n;
  std::atomic<bool> returned{false};
  bool taken = true;
  std::thread emitter([&] {
    taken = push_from(pages, 1, "waits for room");
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned) << "did not wait for room";
  auto const ended = PageClock::now();
  pages.hub.end_source(1);
  emitter.join();
  EXPECT_LT(PageClock::now() - ended, 5s);
  EXPECT_FALSE(taken) << "no room: dropped";
  EXPECT_FALSE(push_from(pages, 1, "no room either"));
  // It waits no more, but what finds room still goes in, in order.
  std::uint64_t reported = 0;
  EXPECT_EQ(pages.run_all(0, &reported).size(), 16u);
  EXPECT_EQ(reported, 2u);
  EXPECT_TRUE(push_from(pages, 1, "the last it wrote"));
  EXPECT_EQ(pages.run_all(), (std::vector<std::string>{"the last it wrote"}));
}

// A new source begins (the agent started again): what the ended one left
// waiting is dropped and counted, its late events too, while events of
// emitters that never wait stay; the new source's find the room it left.
TEST(PageEvents, ALaterSourceDropsWhatEarlierOnesLeftWaiting) {
  Pages pages(kSmall, 2);
  auto& behind = pages.queues[0];
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(push_from(pages, 1, kSixteenth)) << n;
  auto handed = pages.hand_on();
  ASSERT_EQ(handed.events.size(), 2u);
  ASSERT_TRUE(pages.push("from a page"));
  ASSERT_TRUE(push_from(pages, 1, "idle", 1));
  ASSERT_FALSE(push_from(pages, 1, kSixteenth, 0, Pace::never_wait)) << "the budget has room: nothing shows";
  EXPECT_EQ(pages.hub.drop_ended_sources(behind), 0u);
  EXPECT_EQ(pages.hub.held_items(behind), 2u + 14u + 1u) << "dropped before any source began";

  pages.hub.begin_source(2);
  EXPECT_EQ(pages.hub.drop_ended_sources(behind), 0u) << "told while the page still holds what it was handed";
  EXPECT_EQ(pages.hub.drop_ended_sources(pages.queues[1]), 1u) << "told at once: that page holds nothing more";
  EXPECT_FALSE(push_from(pages, 1, "late")) << "an ended source's late event";
  for (int n = 0; n < 15; ++n) EXPECT_TRUE(push_from(pages, 2, kSixteenth, 0, Pace::never_wait)) << "no room for " << n;

  std::uint64_t reported = 0;
  for (auto const& next : handed.events) reported += pages.hub.ran(behind, handed.document, PageEventQueue::cost_of(*next), true);
  auto const ran = pages.run_all(0, &reported);
  ASSERT_EQ(ran.size(), 16u);
  EXPECT_EQ(ran.front(), "from a page");
  EXPECT_EQ(reported, 1u + 14u + 1u) << "the one without room, the 14 that waited, the late one";
}

}  // namespace
}  // namespace mb::fw
