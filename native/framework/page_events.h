// Events on their way to pages (framework-internal). Each page has a queue:
// the events handed to the page and not yet run there, then those waiting
// behind them, in the order emitted. A queue is bounded in count and bytes,
// and what waits in all queues together is bounded by one budget.
//
// A page that runs its events, at any pace, loses none: at its bound an
// emitter that may wait (the agent's reader) waits for it. A page that has
// run none of what it holds for the stall time is stalled: nobody waits for
// it, events past its bound are dropped and counted, and it gives way first
// when the budget is short. It gets what it kept, in order, once it runs again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mb::fw {

using PageClock = std::chrono::steady_clock;

struct PageEvent {
  std::string name;
  std::string payload;  // JSON text
};

// How an event fares at a page that holds its bound.
enum class EventClass {
  ordinary,  // waited for or dropped, as the emitter and the page allow
  notice,    // the host's own word (a service that stopped): kept within a small reserve past the bound
};

// Whether an emitter may wait for a page that runs its events.
enum class Pace {
  never_wait,  // the main thread, a page's own emit: dropped instead
  wait,        // the agent's reader: held up, so the agent is held up in turn
};

struct PageEventLimits {
  std::size_t items;           // events one page holds and has not run
  std::size_t bytes;           // their cost
  std::size_t handed_items;    // of those, handed to the page at once
  std::size_t handed_bytes;
  std::size_t notice_reserve;  // notices kept past `items`
  std::size_t budget_bytes;    // what waits in every queue together, not yet handed to a page
  PageClock::duration stall;   // a page that runs nothing it holds for this long is stalled
};

// What each event costs beside its name and payload: its place in the queue
// and the page's call under way.
inline constexpr std::size_t kPageEventCost = 256;
inline constexpr PageEventLimits kPageEventLimits{.items = 4096,
                                                  .bytes = 16 * 1024 * 1024,
                                                  .handed_items = 64,
                                                  .handed_bytes = 1024 * 1024,
                                                  .notice_reserve = 64,
                                                  .budget_bytes = 32 * 1024 * 1024,
                                                  .stall = std::chrono::seconds(3)};

// One line on standard error for `dropped` events of the window `label`.
std::string dropped_events_text(std::string_view label, std::uint64_t dropped);

class PageEventHub;

// One page's events. Its state is the hub's: touched only under the hub's lock.
class PageEventQueue {
 public:
  using Shared = std::shared_ptr<PageEvent const>;  // one copy for every page it goes to

  static std::size_t cost_of(PageEvent const& event) {
    return event.name.size() + event.payload.size() + kPageEventCost;
  }

 private:
  friend class PageEventHub;

  struct Waiting {
    Shared event;
    std::size_t cost;
  };

  bool stalled(PageEventLimits const& limits, PageClock::time_point now) const {
    return held_items_ > 0 && now - progress_ >= limits.stall;
  }

  bool attached_ = false;
  std::deque<Waiting> waiting_;
  std::size_t held_items_ = 0;  // waiting and handed on
  std::size_t held_bytes_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::size_t handed_items_ = 0;
  std::size_t handed_bytes_ = 0;
  std::size_t stale_items_ = 0;     // handed to an earlier document, not yet back
  std::uint64_t dropped_ = 0;       // since the page last held nothing
  std::uint64_t document_ = 0;      // a new document starts a new one
  PageClock::time_point progress_;  // its last run, or the start of its holding
  bool pump_due_ = false;           // a hand-off is on its way to the main loop
  std::size_t waiters_ = 0;         // emitters waiting for room at this page
};

// Events handed to a page by one take(): they belong to its `document`.
struct HandOff {
  std::vector<PageEventQueue::Shared> events;
  std::uint64_t document = 0;
};

// All pages' queues and the budget they share, under one lock. Any thread.
class PageEventHub {
 public:
  explicit PageEventHub(PageEventLimits limits = kPageEventLimits) : limits_(limits) {}

  PageEventLimits const& limits() const { return limits_; }

  // The page exists and takes events / is gone: forgets what it holds and
  // returns the count dropped for it so far.
  void attach(PageEventQueue& queue);
  std::uint64_t detach(PageEventQueue& queue);

  // The page's document now. An emitter reads it before it looks whether the
  // page listens, and pushes for that document only.
  std::uint64_t document(PageEventQueue const& queue);

  // Takes `event` in for the page's `document`, or drops and counts it. With
  // Pace::wait, waits while the page runs its events and holds its bound, or
  // while the budget is short and only pages that are not stalled hold it.
  struct Pushed {
    bool taken = false;
    bool pump = false;  // the caller schedules take() for the page
  };
  Pushed push(PageEventQueue& queue, std::uint64_t document, PageEventQueue::Shared event, EventClass kind,
              Pace pace);

  // The events to hand to the page now, within its share.
  HandOff take(PageEventQueue& queue);

  // The page has run (`run`) or failed to run a handed-on event of `cost`
  // from `document`. Returns the count of events dropped since it last held
  // nothing once it holds nothing again (and starts a new count), else 0.
  std::uint64_t ran(PageEventQueue& queue, std::uint64_t document, std::size_t cost, bool run);

  // The page's document is gone (a new one, or its web process ended): what
  // waits is dropped, what was handed on no longer counts against the page,
  // and a new document begins. Returns the count dropped so far.
  std::uint64_t forget_document(PageEventQueue& queue);

  // For tests and reports.
  std::size_t held_items(PageEventQueue const& queue);
  std::size_t waiting_bytes();
  bool stalled(PageEventQueue const& queue);

 private:
  enum class Verdict { taken, dropped, wait_page, wait_budget };
  Verdict admit(PageEventQueue& queue, std::size_t cost, EventClass kind, PageClock::time_point now);
  bool budget_fits(std::size_t cost, std::size_t limit) const;
  // Stalled pages other than `asking` drop their newest waiting events until
  // `cost` fits in the budget. True when it fits.
  bool make_room(PageEventQueue const& asking, std::size_t cost, PageClock::time_point now);
  PageClock::time_point budget_deadline(PageClock::time_point now) const;
  void wake_if_room(PageEventQueue const& queue);

  PageEventLimits const limits_;
  std::mutex mutex_;  // a leaf lock: guards every attached queue's state and the fields below
  std::condition_variable room_;
  std::vector<PageEventQueue*> queues_;
  std::size_t waiting_bytes_ = 0;   // in every queue, not yet handed on
  std::size_t budget_waiters_ = 0;  // emitters waiting for the budget
};

}  // namespace mb::fw
