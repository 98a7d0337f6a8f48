#include "framework/page_events.h"

#include <algorithm>
#include <utility>

namespace mb::fw {

std::string dropped_events_text(std::string_view label, std::uint64_t dropped) {
  return "Dropped " + std::to_string(dropped) + " events for the window `" + std::string(label) +
         "`: its page did not run the ones before them in time.";
}

std::string event_not_run_text(std::string_view label, std::string_view engine_error) {
  return "The page of the window `" + std::string(label) + "` did not run an event: " + std::string(engine_error);
}

void PageEventHub::attach(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (queue.attached_) return;
  queue.attached_ = true;
  queues_.push_back(&queue);
}

std::uint64_t PageEventHub::detach(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return 0;
  queue.attached_ = false;
  std::erase(queues_, &queue);
  // Its web view goes, and the engine's copies with it.
  if (engine_queue_ == &queue) release_engine();
  // A window gone with events under way in its page: it ran none of them.
  // One count for the window, with what its gone documents lost; what the
  // page had begun ran.
  auto const [first, end] = begun_out(queue);
  queue.dropped_ += queue.held_items_ - (end - first) + std::exchange(queue.stale_dropped_, 0);
  queue.stale_items_ = 0;
  queue.stale_begun_.clear();
  end_document(queue);
  return std::exchange(queue.dropped_, 0);
}

std::uint64_t PageEventHub::document(PageEventQueue const& queue) {
  std::lock_guard lock(mutex_);
  return queue.document_;
}

bool PageEventHub::budget_fits(std::size_t cost) const {
  auto const limit = limits_.budget_bytes;
  // One event larger than the budget goes once nothing else waits.
  return waiting_bytes_ == 0 || (cost <= limit && waiting_bytes_ <= limit - cost);
}

PageEventHub::Verdict PageEventHub::admit(PageEventQueue& queue, std::size_t cost, EventClass kind,
                                          PageClock::time_point now) {
  if (budget_fits(cost)) return Verdict::taken;
  // A page that holds nothing is handed it at once: no stalled page gives way for it.
  if (queue.held_items_ == 0 && passing_bytes_ == 0) return Verdict::passing;
  if (make_room(queue, cost, now)) return Verdict::taken;
  if (kind == EventClass::notice && queue.waiting_notices_ < limits_.notice_reserve) return Verdict::taken;
  // A stalled page that keeps the most gives way with its newest: this one.
  return queue.stalled(limits_, now) ? Verdict::dropped : Verdict::wait;
}

void PageEventHub::drop_newest(PageEventQueue& queue) {
  // Notices stay: they are few, and the page must still hear them.
  auto newest = std::find_if(queue.waiting_.rbegin(), queue.waiting_.rend(),
                             [](auto const& waiting) { return waiting.kind == EventClass::ordinary; });
  let_go(queue, *newest);
  queue.waiting_.erase(std::next(newest).base());
  --queue.held_items_;
  ++queue.dropped_;
}

void PageEventHub::let_go(PageEventQueue& queue, PageEventQueue::Waiting const& waiting) {
  if (waiting.kind == EventClass::notice) --queue.waiting_notices_;
  if (waiting.passing) {
    passing_bytes_ = 0;
    room_.notify_all();
    return;
  }
  queue.waiting_bytes_ -= waiting.cost;
  waiting_bytes_ -= waiting.cost;
}

bool PageEventHub::make_room(PageEventQueue const& asking, std::size_t cost, PageClock::time_point now) {
  while (!budget_fits(cost)) {
    // The stalled page that keeps the most gives way, its newest first: it
    // still gets what it kept, in order. So each stalled page keeps at most
    // its share while others need room.
    PageEventQueue* most = nullptr;
    for (auto* queue : queues_) {
      if (!queue->holds_droppable() || !queue->stalled(limits_, now)) continue;
      if (!most || queue->waiting_bytes_ > most->waiting_bytes_) most = queue;
    }
    if (!most || most == &asking) return false;
    drop_newest(*most);
  }
  return true;
}

PageClock::time_point PageEventHub::budget_deadline(PageClock::time_point now) const {
  // The budget frees up as pages run their events, or once one of those that
  // keep it stalls and can give way.
  auto deadline = now + limits_.stall;
  for (auto const* queue : queues_) {
    if (!queue->holds_droppable() || queue->stalled(limits_, now)) continue;
    deadline = std::min(deadline, queue->progress_ + limits_.stall);
  }
  return deadline;
}

PageEventHub::Pushed PageEventHub::push(PageEventQueue& queue, std::uint64_t document, PageEventQueue::Shared event,
                                        EventClass kind, Pace pace, std::uint64_t source) {
  std::size_t const cost = PageEventQueue::cost_of(*event);
  std::unique_lock lock(mutex_);
  PageClock::time_point now;
  Verdict verdict;
  for (;;) {
    // A page gone, or a new document since the emitter looked: not for it.
    if (!queue.attached_) return {};
    if (queue.document_ != document) {
      ++(queue.stale_items_ > 0 ? queue.stale_dropped_ : queue.dropped_);
      return {};
    }
    // A later source has begun: an earlier one's late event would run among its events.
    if (source != 0 && source < current_source_) {
      ++queue.dropped_;
      return {};
    }
    now = PageClock::now();
    verdict = admit(queue, cost, kind, now);
    if (verdict == Verdict::taken || verdict == Verdict::passing) break;
    if (verdict == Verdict::dropped || pace == Pace::never_wait || (source != 0 && source <= ended_sources_)) {
      ++queue.dropped_;
      return {};
    }
    ++budget_waiters_;
    waiter_cost_ = cost;
    room_.wait_until(lock, budget_deadline(now));
    --budget_waiters_;
  }
  // A page that held nothing starts its clock: it has the stall time to run
  // this. One in a dialog has had its clock running since the dialog opened.
  if (queue.held_items_ == 0 && !queue.in_dialog_) queue.progress_ = now;
  ++queue.held_items_;
  bool const passing = verdict == Verdict::passing;
  if (passing) {
    passing_bytes_ = cost;
  } else {
    queue.waiting_bytes_ += cost;
    waiting_bytes_ += cost;
  }
  if (kind == EventClass::notice) {
    // Ahead of the ordinary events that wait, behind the notices before it:
    // a page that is behind hears it once it has run what it was handed.
    ++queue.waiting_notices_;
    auto const first_ordinary = std::find_if(queue.waiting_.begin(), queue.waiting_.end(),
                                             [](auto const& waiting) { return waiting.kind == EventClass::ordinary; });
    queue.waiting_.insert(first_ordinary, {std::move(event), cost, kind, source, passing});
  } else {
    queue.waiting_.push_back({std::move(event), cost, kind, source, passing});
  }
  bool const pump = !queue.pump_due_;
  queue.pump_due_ = true;
  return {.taken = true, .pump = pump, .passing = passing};
}

void PageEventHub::passed(std::uint64_t source) {
  std::unique_lock lock(mutex_);
  // Nor while a large event is in the engine's hands: the one that passed,
  // or another page's, which the one that passed would wait for. Not bounded
  // by a time: on a busy machine the main loop may take longer than any, and
  // an emitter gone on would hold a second event meanwhile.
  room_.wait(lock, [&] {
    return (passing_bytes_ == 0 && engine_bytes_ == 0) || (source != 0 && source <= ended_sources_);
  });
}

void PageEventHub::end_source(std::uint64_t source) {
  std::lock_guard lock(mutex_);
  ended_sources_ = std::max(ended_sources_, source);
  room_.notify_all();
}

void PageEventHub::begin_source(std::uint64_t source) {
  std::lock_guard lock(mutex_);
  if (source == 0) return;
  current_source_ = std::max(current_source_, source);
  ended_sources_ = std::max(ended_sources_, current_source_ - 1);
  room_.notify_all();
}

std::uint64_t PageEventHub::drop_ended_sources(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return 0;
  std::size_t const dropped = std::erase_if(queue.waiting_, [&](PageEventQueue::Waiting const& waiting) {
    if (waiting.source == 0 || waiting.source >= current_source_) return false;
    let_go(queue, waiting);
    return true;
  });
  if (dropped == 0) return 0;
  queue.held_items_ -= dropped;
  queue.dropped_ += dropped;
  room_.notify_all();
  if (queue.held_items_ != 0) return 0;
  return std::exchange(queue.dropped_, 0);
}

HandOff PageEventHub::take(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  HandOff out;
  out.document = queue.document_;
  out.first = queue.next_number_;
  queue.pump_due_ = false;
  // The next batch once the page has run the last: its web process then has
  // a moment with no call waiting, in which it paints.
  if (queue.handed_items_ > 0) return out;
  auto const& l = limits_;
  while (!queue.waiting_.empty()) {
    auto& next = queue.waiting_.front();
    bool const room = queue.handed_items_ == 0 || (queue.handed_items_ < l.handed_items &&
                                                   next.cost <= l.handed_bytes &&
                                                   queue.handed_bytes_ <= l.handed_bytes - next.cost);
    if (!room) break;
    if (next.cost >= l.large_bytes) {
      // One large event in the engine's hands at a time: it copies each. A
      // page in a dialog would hold it there until it closes, so its own
      // waits here, within the budget, unless it is passing a full budget.
      if (engine_bytes_ != 0 || (queue.in_dialog_ && !next.passing)) break;
      engine_queue_ = &queue;
      engine_number_ = queue.next_number_ + out.events.size();
      engine_bytes_ = next.cost;
    }
    ++queue.handed_items_;
    queue.handed_bytes_ += next.cost;
    let_go(queue, next);
    out.events.push_back(std::move(next.event));
    queue.waiting_.pop_front();
  }
  queue.next_number_ += out.events.size();
  if (!out.events.empty()) wake_if_room();
  return out;
}

std::pair<std::uint64_t, std::uint64_t> PageEventHub::begun_out(PageEventQueue const& queue) {
  // Calls come back in the order handed, so those out are the newest handed.
  std::uint64_t const first = std::max(queue.next_number_ - queue.handed_items_, queue.document_first_);
  return {first, std::max(first, queue.begun_until_)};
}

bool PageEventHub::had_begun(PageEventQueue& queue, std::uint64_t document, std::uint64_t number) {
  if (document == queue.document_) return number < queue.begun_until_;
  auto& ranges = queue.stale_begun_;
  auto found = std::find_if(ranges.begin(), ranges.end(),
                            [&](auto const& range) { return range.first <= number && number < range.second; });
  if (found == ranges.end()) return false;
  // Let go of it alone, so what is left counts only the calls still out.
  auto const end = std::exchange(found->second, number);
  if (number + 1 != end) ranges.emplace_back(number + 1, end);
  std::erase_if(ranges, [](auto const& range) { return range.first == range.second; });
  return true;
}

std::uint64_t PageEventHub::stale_begun_count(PageEventQueue const& queue) {
  std::uint64_t count = 0;
  for (auto const& [first, end] : queue.stale_begun_) count += end - first;
  return count;
}

void PageEventHub::began(PageEventQueue& queue, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return;
  std::uint64_t const handed = queue.next_number_ - queue.document_first_;
  queue.begun_until_ = std::max(queue.begun_until_, queue.document_first_ + std::min(count, handed));
}

std::uint64_t PageEventHub::ran(PageEventQueue& queue, std::uint64_t document, std::size_t cost, bool run,
                                std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return 0;
  // Its call failed, or came back after its document: it ran all the same.
  if (had_begun(queue, document, number)) run = true;
  if (document != queue.document_) {
    // Handed to a document that is gone: it no longer counts against the
    // page, and the gone documents' count is told once their last is back.
    if (queue.stale_items_ == 0) return 0;
    if (!run) ++queue.stale_dropped_;
    if (--queue.stale_items_ != 0) return 0;
    queue.stale_begun_.clear();
    return std::exchange(queue.stale_dropped_, 0);
  }
  if (!run) ++queue.dropped_;
  --queue.handed_items_;
  queue.handed_bytes_ -= cost;
  --queue.held_items_;
  queue.progress_ = PageClock::now();
  if (queue.held_items_ != 0) return 0;
  return std::exchange(queue.dropped_, 0);
}

void PageEventHub::dialog_opened(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_ || queue.in_dialog_) return;
  queue.in_dialog_ = true;
  queue.progress_ = PageClock::now();
}

void PageEventHub::resumed(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return;
  queue.in_dialog_ = false;
  if (queue.held_items_ > 0) queue.progress_ = PageClock::now();
}

std::uint64_t PageEventHub::tell_stale(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_ || queue.stale_items_ == 0) return 0;
  std::uint64_t const begun = stale_begun_count(queue);
  queue.stale_begun_.clear();
  return std::exchange(queue.stale_items_, 0) - begun + std::exchange(queue.stale_dropped_, 0);
}

std::uint64_t PageEventHub::forget_document(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return 0;
  // One count for the change: what waited, what the old document was handed
  // and did not run (told once it is back), and what it had dropped.
  queue.stale_dropped_ += std::exchange(queue.dropped_, 0) + queue.waiting_.size();
  queue.stale_items_ += queue.handed_items_;
  if (auto const begun = begun_out(queue); begun.first != begun.second) queue.stale_begun_.push_back(begun);
  end_document(queue);
  if (queue.stale_items_ != 0) return 0;
  return std::exchange(queue.stale_dropped_, 0);
}

void PageEventHub::end_document(PageEventQueue& queue) {
  for (auto const& waiting : queue.waiting_) {
    if (waiting.passing) passing_bytes_ = 0;
  }
  waiting_bytes_ -= queue.waiting_bytes_;
  queue.waiting_.clear();
  queue.held_items_ = queue.waiting_bytes_ = queue.waiting_notices_ = queue.handed_items_ = queue.handed_bytes_ = 0;
  queue.in_dialog_ = false;
  queue.document_first_ = queue.begun_until_ = queue.next_number_;
  ++queue.document_;
  room_.notify_all();
}

bool PageEventHub::engine_done(PageEventQueue const& queue, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (engine_bytes_ == 0 || engine_queue_ != &queue || engine_number_ != number) return false;
  release_engine();
  return true;
}

void PageEventHub::release_engine() {
  engine_queue_ = nullptr;
  engine_bytes_ = 0;
  room_.notify_all();
}

void PageEventHub::wake_if_room() {
  // Called once per batch handed on: the threads take turns per batch, not per event.
  if (budget_waiters_ > 0 && budget_fits(waiter_cost_)) room_.notify_all();
}

std::size_t PageEventHub::held_items(PageEventQueue const& queue) {
  std::lock_guard lock(mutex_);
  return queue.held_items_;
}

std::size_t PageEventHub::waiting_bytes() {
  std::lock_guard lock(mutex_);
  return waiting_bytes_;
}

std::size_t PageEventHub::engine_bytes() {
  std::lock_guard lock(mutex_);
  return engine_bytes_;
}

bool PageEventHub::stalled(PageEventQueue const& queue) {
  std::lock_guard lock(mutex_);
  return queue.stalled(limits_, PageClock::now());
}

}  // namespace mb::fw
