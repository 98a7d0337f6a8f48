// Events on their way to pages (framework-internal). Each page has a queue:
// the events handed to the page and not yet run there, then those waiting
// behind them, in the order emitted. What waits in all queues together is
// bounded by one budget; no page has a bound of its own, so a page that is
// behind holds up no emitter and no other page while the budget has room.
//
// Only a full budget makes an emitter that may wait (the agent's reader)
// wait, only while no stalled page can give way, and only until its next
// event fits. A full budget still passes one event at a time to a page that
// holds nothing: it is handed on at once, so no stalled page loses an event
// for it, and an emitter that may wait waits until it has gone, so that it
// holds no second one. A page that has run none of what it holds for the
// stall time (counted from its first, or from the opening of its script
// dialog, in which it runs nothing) is stalled: when the budget is full its
// newest waiting events are dropped and counted, the page that keeps the
// most first. It gets what it kept, in order, once it runs again.
//
// A large event (large_bytes or more) is in the web engine's hands alone,
// from its hand-off until its page has run it, its window is gone, or the
// stall time after the engine took it (the engine's own copies of it are
// gone by then): only then does the next large one go to a page. A page in
// a dialog keeps its large events waiting, unless one passes a full budget,
// so it holds up no other page's. An emitter that may wait, once its event
// has passed a full budget, reads its next only once no large event is in
// the engine's hands.
//
// An emitter that may wait is a source, numbered upwards (the agent's
// connections). Once it has ended it waits no more; once a later source
// begins, what earlier ones left waiting is dropped and counted. The host's
// notices go ahead of the events that wait, so a page that is behind hears
// them after what it was handed only.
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
#include <utility>
#include <vector>

namespace mb::fw {

using PageClock = std::chrono::steady_clock;

struct PageEvent {
  std::string name;
  std::string payload;  // JSON text
};

// How an event fares when the budget is full.
enum class EventClass {
  ordinary,  // waited for or dropped, as the emitter and the pages allow
  notice,    // the host's own word (a service that stopped): kept past the budget within a small reserve
};

// Whether an emitter may wait for room in a full budget.
enum class Pace {
  never_wait,  // the main thread, a page's own emit: dropped instead
  wait,        // the agent's reader: held up, so the agent is held up in turn
};

struct PageEventLimits {
  std::size_t handed_items;    // events handed to a page at once, not yet run there
  std::size_t handed_bytes;    // their cost
  std::size_t notice_reserve;  // notices one page keeps past a full budget
  std::size_t budget_bytes;    // what waits in every queue together, not yet handed to a page
  PageClock::duration stall;   // a page that runs nothing it holds for this long is stalled
  std::size_t large_bytes = SIZE_MAX;  // an event of this cost or more is in the engine's hands alone
};

// What each event costs beside its name and payload: its place in the queue
// and the page's call under way.
inline constexpr std::size_t kPageEventCost = 256;
inline constexpr PageEventLimits kPageEventLimits{.handed_items = 64,
                                                  .handed_bytes = 1024 * 1024,
                                                  .notice_reserve = 64,
                                                  .budget_bytes = 32 * 1024 * 1024,
                                                  .stall = std::chrono::seconds(3),
                                                  .large_bytes = 1024 * 1024};

// One line on standard error for `dropped` events of the window `label`.
std::string dropped_events_text(std::string_view label, std::uint64_t dropped);
// One line on standard error for an event the web engine did not run, in its words.
std::string event_not_run_text(std::string_view label, std::string_view engine_error);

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
    EventClass kind;
    std::uint64_t source;  // its emitter's number; 0 for one that never waits
    bool passing;  // past a full budget, on its way to a page that held nothing
  };

  bool stalled(PageEventLimits const& limits, PageClock::time_point now) const {
    return held_items_ > 0 && now - progress_ >= limits.stall;
  }
  // Holds waiting events a full budget may drop: any but the host's notices.
  bool holds_droppable() const { return waiting_.size() > waiting_notices_; }

  bool attached_ = false;
  std::deque<Waiting> waiting_;
  std::size_t held_items_ = 0;  // waiting and handed on
  std::size_t waiting_bytes_ = 0;
  std::size_t waiting_notices_ = 0;
  std::size_t handed_items_ = 0;
  std::size_t handed_bytes_ = 0;
  std::size_t stale_items_ = 0;     // handed to an earlier document, not yet back
  std::uint64_t dropped_ = 0;       // since the page last held nothing
  std::uint64_t stale_dropped_ = 0;  // for the documents that are gone, told once their calls are back
  std::uint64_t document_ = 0;      // a new document starts a new one
  // Every event handed to the page is numbered, in the order handed; the
  // page runs them in that order. Those numbered below begun_until_ the
  // current document has begun: they ran, whatever becomes of their calls.
  std::uint64_t next_number_ = 0;
  std::uint64_t document_first_ = 0;  // the current document's first
  std::uint64_t begun_until_ = 0;
  // Of the gone documents' calls still out, those begun: [first, end) each.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stale_begun_;
  PageClock::time_point progress_;  // its last run, the start of its holding, or its dialog's opening
  bool in_dialog_ = false;          // a script dialog is open: the page runs nothing until it closes
  bool pump_due_ = false;           // a hand-off is on its way to the main loop
};

// Events handed to a page by one take(): they belong to its `document`.
struct HandOff {
  std::vector<PageEventQueue::Shared> events;
  std::uint64_t document = 0;
  std::uint64_t first = 0;  // the number of the first of them
};

// An event handed on without its number: never taken as begun.
inline constexpr std::uint64_t kUnnumbered = UINT64_MAX;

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
  // Pace::wait, waits while the budget is full and no stalled page can give
  // way, unless its `source` has ended. A notice goes ahead of the ordinary
  // events that wait.
  struct Pushed {
    bool taken = false;
    bool pump = false;     // the caller schedules take() for the page
    bool passing = false;  // past a full budget: with Pace::wait, the caller then calls passed()
  };
  Pushed push(PageEventQueue& queue, std::uint64_t document, PageEventQueue::Shared event, EventClass kind,
              Pace pace, std::uint64_t source = 0);

  // The emitter `source` (and every earlier one) has ended: its waits end
  // now, and it waits no more; what it pushes goes in only while there is room.
  void end_source(std::uint64_t source);
  // The emitter `source` begins: every earlier one has ended, and what they
  // push from now on is dropped and counted. What they left waiting goes
  // with drop_ended_sources().
  void begin_source(std::uint64_t source);
  // Drops what sources before the last begun one left waiting for the page.
  // Returns the count to tell now (the page holds nothing more), else 0
  // (ran() tells it).
  std::uint64_t drop_ended_sources(PageEventQueue& queue);

  // Waits until the event that passed the full budget has been handed on and
  // no large event is in the engine's hands (or its page is gone, or `source`
  // has ended): an emitter that may wait then reads its next event only once
  // that one has left the host's hands, and the engine's.
  void passed(std::uint64_t source = 0);

  // The events to hand to the page now, within its share. A large one goes
  // only while no other is in the engine's hands, and is from then on.
  HandOff take(PageEventQueue& queue);

  // The large event `number` handed to the page has left the engine's hands
  // (its page ran it or its call failed, or the stall time has passed since
  // the engine took it). True when it was the one in its hands: the caller
  // then hands on what waited for it, to every page.
  bool engine_done(PageEventQueue const& queue, std::uint64_t number);

  // The page has run (`run`) or failed to run a handed-on event of `cost`
  // from `document`. Returns a count of dropped events to tell, else 0: the
  // current document's once the page holds nothing again (a new count
  // starts), or the gone documents' once the last of their calls is back.
  // One the document had begun (`number` below what began() was told) ran.
  std::uint64_t ran(PageEventQueue& queue, std::uint64_t document, std::size_t cost, bool run,
                    std::uint64_t number = kUnnumbered);

  // The page's current document has begun `count` of the events handed to
  // it (it says so before it opens a dialog): they ran, even should their
  // calls never come back. No more than it was handed.
  void began(PageEventQueue& queue, std::uint64_t count);

  // The page opened a script dialog: it runs nothing from now, and its
  // stall time starts now, whatever it holds or is sent later.
  void dialog_opened(PageEventQueue& queue);

  // The page runs again without having run an event (its dialog closed): it
  // is not stalled from now.
  void resumed(PageEventQueue& queue);

  // The stall time after a document change: the gone documents' calls still
  // out count as not run, and their count is told now (0 when there is none
  // to tell); one that comes back later is not counted again.
  std::uint64_t tell_stale(PageEventQueue& queue);

  // The page's document is gone (a new one, or its web process ended): what
  // waits is dropped, what was handed on no longer counts against the page,
  // and a new document begins. Returns the count dropped for the documents
  // that are gone once none of their calls is out, else 0 (ran() tells it).
  std::uint64_t forget_document(PageEventQueue& queue);

  // For tests and reports.
  std::size_t held_items(PageEventQueue const& queue);
  std::size_t waiting_bytes();
  std::size_t engine_bytes();
  bool stalled(PageEventQueue const& queue);

 private:
  enum class Verdict { taken, passing, dropped, wait };
  Verdict admit(PageEventQueue& queue, std::size_t cost, EventClass kind, PageClock::time_point now);
  bool budget_fits(std::size_t cost) const;
  // Stalled pages drop their newest waiting events, the one that keeps the
  // most first, until `cost` fits in the budget. `asking` gives way only to
  // its own new event: false once it is the stalled page that keeps the most,
  // or when no stalled page is left to give way.
  bool make_room(PageEventQueue const& asking, std::size_t cost, PageClock::time_point now);
  // Drops the newest waiting event but the notices; the queue holds_droppable().
  void drop_newest(PageEventQueue& queue);
  // A waiting event leaves the queue's count and the budget's.
  void let_go(PageEventQueue& queue, PageEventQueue::Waiting const& waiting);
  // What waits for the queue's document is gone, and a new document begins.
  void end_document(PageEventQueue& queue);
  // The current document's calls out that it has begun, in the order handed.
  static std::pair<std::uint64_t, std::uint64_t> begun_out(PageEventQueue const& queue);
  // Whether the event `number` of `document` had begun; one of a gone
  // document is let go from its count.
  static bool had_begun(PageEventQueue& queue, std::uint64_t document, std::uint64_t number);
  static std::uint64_t stale_begun_count(PageEventQueue const& queue);
  PageClock::time_point budget_deadline(PageClock::time_point now) const;
  void wake_if_room();
  void release_engine();

  PageEventLimits const limits_;
  std::mutex mutex_;  // a leaf lock: guards every attached queue's state and the fields below
  std::condition_variable room_;
  std::vector<PageEventQueue*> queues_;
  std::size_t waiting_bytes_ = 0;   // in every queue, not yet handed on, but the passing event
  std::size_t passing_bytes_ = 0;   // the one event past a full budget, until it is handed on
  std::size_t budget_waiters_ = 0;  // emitters waiting for the budget
  std::uint64_t ended_sources_ = 0;  // sources up to this one wait no more
  std::uint64_t current_source_ = 0;  // the last begun; earlier ones' events are dropped
  std::size_t waiter_cost_ = 0;     // the cost of the latest waiting emitter's event
  // The large event in the engine's hands: its page, its number, its cost (0: none).
  PageEventQueue const* engine_queue_ = nullptr;
  std::uint64_t engine_number_ = 0;
  std::size_t engine_bytes_ = 0;
};

}  // namespace mb::fw
