#include "framework/page_events.h"

#include <utility>

namespace mb::fw {

std::string dropped_events_text(std::string_view label, std::uint64_t dropped) {
  return "Dropped " + std::to_string(dropped) + " events for the window `" + std::string(label) +
         "`: its page did not run the ones before them in time.";
}

bool PageEventQueue::push(Shared event, EventClass kind) {
  std::size_t const cost = cost_of(*event);
  bool fits = held_items_ == 0 ||
              (held_items_ < limits_.items && cost <= limits_.bytes && held_bytes_ <= limits_.bytes - cost);
  if (!fits && kind == EventClass::notice) fits = held_items_ < limits_.items + limits_.notice_reserve;
  if (!fits) {
    ++dropped_;
    return false;
  }
  ++held_items_;
  held_bytes_ += cost;
  waiting_.push_back(std::move(event));
  return true;
}

PageEventQueue::Shared PageEventQueue::take() {
  if (waiting_.empty()) return nullptr;
  std::size_t const cost = cost_of(*waiting_.front());
  bool const room = handed_items_ == 0 || (handed_items_ < limits_.handed_items && cost <= limits_.handed_bytes &&
                                           handed_bytes_ <= limits_.handed_bytes - cost);
  if (!room) return nullptr;
  ++handed_items_;
  handed_bytes_ += cost;
  Shared next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

std::uint64_t PageEventQueue::ran(std::size_t cost) {
  --handed_items_;
  handed_bytes_ -= cost;
  --held_items_;
  held_bytes_ -= cost;
  if (held_items_ != 0) return 0;
  return std::exchange(dropped_, 0);
}

std::uint64_t PageEventQueue::clear() {
  waiting_.clear();
  held_items_ = held_bytes_ = handed_items_ = handed_bytes_ = 0;
  return std::exchange(dropped_, 0);
}

}  // namespace mb::fw
