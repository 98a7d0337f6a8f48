// Events on their way to one page (framework-internal, main thread): those
// handed to the page and not yet run there, then those waiting behind them,
// in the order emitted. What one page holds is bounded in count and bytes, so
// a page that stops running events (a dialog open, a script that never ends)
// costs only itself: past its bound further events for it are dropped and
// counted, and the page gets what waited, in order, once it runs again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mb::fw {

struct PageEvent {
  std::string name;
  std::string payload;  // JSON text
};

// How an event fares at a page that holds its bound.
enum class EventClass {
  ordinary,  // dropped and counted
  notice,    // the host's own word (a service that stopped): kept within a small reserve past the bound
};

struct PageEventLimits {
  std::size_t items;           // events the page has not run
  std::size_t bytes;           // their cost
  std::size_t handed_items;    // of those, handed to the page at once
  std::size_t handed_bytes;
  std::size_t notice_reserve;  // notices kept past `items`
};

// What each event costs beside its name and payload: its place in the queue
// and the page's call under way.
inline constexpr std::size_t kPageEventCost = 256;
inline constexpr PageEventLimits kPageEventLimits{.items = 4096,
                                                  .bytes = 16 * 1024 * 1024,
                                                  .handed_items = 64,
                                                  .handed_bytes = 2 * 1024 * 1024,
                                                  .notice_reserve = 64};

// One line on standard error for `dropped` events of the window `label`.
std::string dropped_events_text(std::string_view label, std::uint64_t dropped);

class PageEventQueue {
 public:
  using Shared = std::shared_ptr<PageEvent const>;  // one copy for every page it goes to

  explicit PageEventQueue(PageEventLimits limits = kPageEventLimits) : limits_(limits) {}

  static std::size_t cost_of(PageEvent const& event) {
    return event.name.size() + event.payload.size() + kPageEventCost;
  }

  // Takes `event` in, or drops and counts it when the page holds its bound.
  // An event over the byte bound on its own is taken when the page holds
  // nothing else. False when dropped.
  bool push(Shared event, EventClass kind);

  // The next event to hand to the page, while it has fewer than its share
  // handed on; the page's run of it is told with ran().
  Shared take();

  // The page has run (or failed to run) a handed-on event of `cost`. Returns
  // the count of events dropped since it last held nothing, once it holds
  // nothing again (and then starts a new count), else 0.
  std::uint64_t ran(std::size_t cost);

  // The page is gone: forgets what waits. Returns the count dropped so far.
  std::uint64_t clear();

  std::size_t held_items() const { return held_items_; }
  std::size_t held_bytes() const { return held_bytes_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  PageEventLimits const limits_;
  std::deque<Shared> waiting_;
  std::size_t held_items_ = 0;  // waiting and handed on
  std::size_t held_bytes_ = 0;
  std::size_t handed_items_ = 0;
  std::size_t handed_bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace mb::fw
