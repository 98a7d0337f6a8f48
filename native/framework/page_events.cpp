#include "framework/page_events.h"

#include <algorithm>
#include <utility>

namespace mb::fw {

std::string dropped_events_text(std::string_view label, std::uint64_t dropped) {
  return "Dropped " + std::to_string(dropped) + " events for the window `" + std::string(label) +
         "`: its page did not run the ones before them in time.";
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
  waiting_bytes_ -= queue.waiting_bytes_;
  // A window gone with events under way in its page: it ran none of them.
  queue.dropped_ += queue.held_items_;
  queue.waiting_.clear();
  queue.held_items_ = queue.held_bytes_ = queue.waiting_bytes_ = queue.handed_items_ = queue.handed_bytes_ = 0;
  queue.stale_items_ = 0;
  ++queue.document_;
  room_.notify_all();
  return std::exchange(queue.dropped_, 0);
}

std::uint64_t PageEventHub::document(PageEventQueue const& queue) {
  std::lock_guard lock(mutex_);
  return queue.document_;
}

bool PageEventHub::budget_fits(std::size_t cost, std::size_t limit) const {
  return waiting_bytes_ == 0 || (cost <= limit && waiting_bytes_ <= limit - cost);
}

PageEventHub::Verdict PageEventHub::admit(PageEventQueue& queue, std::size_t cost, EventClass kind,
                                          PageClock::time_point now) {
  auto const& l = limits_;
  bool const page_fits = queue.held_items_ == 0 ||
                         (queue.held_items_ < l.items && cost <= l.bytes && queue.held_bytes_ <= l.bytes - cost);
  bool const stalled = queue.stalled(l, now);
  // A stalled page takes more only while half the budget is free: the rest
  // is for the pages that run their events.
  if (page_fits && budget_fits(cost, stalled ? l.budget_bytes / 2 : l.budget_bytes)) return Verdict::taken;
  if (kind == EventClass::notice && queue.held_items_ < l.items + l.notice_reserve) return Verdict::taken;
  if (stalled) return Verdict::dropped;
  return page_fits ? Verdict::wait_budget : Verdict::wait_page;
}

bool PageEventHub::make_room(PageEventQueue const& asking, std::size_t cost, PageClock::time_point now) {
  while (!budget_fits(cost, limits_.budget_bytes)) {
    // The stalled page that keeps the most gives way, its newest first: it
    // still gets what it kept, in order.
    PageEventQueue* most = nullptr;
    for (auto* queue : queues_) {
      if (queue == &asking || queue->waiting_.empty() || !queue->stalled(limits_, now)) continue;
      if (!most || queue->waiting_bytes_ > most->waiting_bytes_) most = queue;
    }
    if (!most) return false;
    std::size_t const freed = most->waiting_.back().cost;
    most->waiting_.pop_back();
    --most->held_items_;
    most->held_bytes_ -= freed;
    most->waiting_bytes_ -= freed;
    waiting_bytes_ -= freed;
    ++most->dropped_;
  }
  return true;
}

PageClock::time_point PageEventHub::budget_deadline(PageClock::time_point now) const {
  // The budget frees up as pages run their events, or once one of those that
  // keep it stalls and gives way.
  auto deadline = now + limits_.stall;
  for (auto const* queue : queues_) {
    if (queue->waiting_bytes_ > 0) deadline = std::min(deadline, queue->progress_ + limits_.stall);
  }
  return deadline;
}

PageEventHub::Pushed PageEventHub::push(PageEventQueue& queue, std::uint64_t document, PageEventQueue::Shared event,
                                        EventClass kind, Pace pace) {
  std::size_t const cost = PageEventQueue::cost_of(*event);
  std::unique_lock lock(mutex_);
  PageClock::time_point now;
  for (;;) {
    // A page gone, or a new document since the emitter looked: not for it.
    if (!queue.attached_) return {};
    if (queue.document_ != document) {
      ++queue.dropped_;
      return {};
    }
    now = PageClock::now();
    Verdict verdict = admit(queue, cost, kind, now);
    if (verdict == Verdict::wait_budget && make_room(queue, cost, now)) verdict = admit(queue, cost, kind, now);
    if (verdict == Verdict::taken) break;
    if (verdict == Verdict::dropped || pace == Pace::never_wait) {
      ++queue.dropped_;
      return {};
    }
    if (verdict == Verdict::wait_page) {
      ++queue.waiters_;
      room_.wait_until(lock, queue.progress_ + limits_.stall);
      --queue.waiters_;
    } else {
      ++budget_waiters_;
      room_.wait_until(lock, budget_deadline(now));
      --budget_waiters_;
    }
  }
  // A page that held nothing starts its clock: it has the stall time to run this.
  if (queue.held_items_ == 0) queue.progress_ = now;
  ++queue.held_items_;
  queue.held_bytes_ += cost;
  queue.waiting_bytes_ += cost;
  waiting_bytes_ += cost;
  queue.waiting_.push_back({std::move(event), cost});
  bool const pump = !queue.pump_due_;
  queue.pump_due_ = true;
  return {.taken = true, .pump = pump};
}

HandOff PageEventHub::take(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  HandOff out;
  out.document = queue.document_;
  queue.pump_due_ = false;
  // The next batch once the page has run the last: its web process then has
  // a moment with no call waiting, in which it paints.
  if (queue.handed_items_ > 0) return out;
  auto const& l = limits_;
  while (!queue.waiting_.empty()) {
    std::size_t const cost = queue.waiting_.front().cost;
    bool const room = queue.handed_items_ == 0 || (queue.handed_items_ < l.handed_items && cost <= l.handed_bytes &&
                                                   queue.handed_bytes_ <= l.handed_bytes - cost);
    if (!room) break;
    ++queue.handed_items_;
    queue.handed_bytes_ += cost;
    queue.waiting_bytes_ -= cost;
    waiting_bytes_ -= cost;
    out.events.push_back(std::move(queue.waiting_.front().event));
    queue.waiting_.pop_front();
  }
  if (!out.events.empty()) wake_if_room(queue);
  return out;
}

std::uint64_t PageEventHub::ran(PageEventQueue& queue, std::uint64_t document, std::size_t cost, bool run) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return 0;
  if (!run) ++queue.dropped_;
  if (document != queue.document_) {
    // Handed to a document that is gone: it no longer counts against the page.
    if (queue.stale_items_ > 0) --queue.stale_items_;
  } else {
    --queue.handed_items_;
    queue.handed_bytes_ -= cost;
    --queue.held_items_;
    queue.held_bytes_ -= cost;
    queue.progress_ = PageClock::now();
    wake_if_room(queue);
  }
  if (queue.held_items_ != 0 || queue.stale_items_ != 0) return 0;
  return std::exchange(queue.dropped_, 0);
}

std::uint64_t PageEventHub::forget_document(PageEventQueue& queue) {
  std::lock_guard lock(mutex_);
  if (!queue.attached_) return 0;
  queue.dropped_ += queue.waiting_.size();
  waiting_bytes_ -= queue.waiting_bytes_;
  queue.waiting_.clear();
  // What was handed on tells on its own whether the old document ran it.
  queue.stale_items_ += queue.handed_items_;
  queue.held_items_ = queue.held_bytes_ = queue.waiting_bytes_ = queue.handed_items_ = queue.handed_bytes_ = 0;
  ++queue.document_;
  room_.notify_all();
  return std::exchange(queue.dropped_, 0);
}

void PageEventHub::wake_if_room(PageEventQueue const& queue) {
  // A waiting emitter wakes once half has gone, not for every event: it then
  // hands on a batch, and the two threads do not take turns per event.
  auto const& l = limits_;
  bool const page = queue.waiters_ > 0 && queue.held_items_ <= l.items / 2 && queue.held_bytes_ <= l.bytes / 2;
  bool const budget = budget_waiters_ > 0 && waiting_bytes_ <= l.budget_bytes / 2;
  if (page || budget) room_.notify_all();
}

std::size_t PageEventHub::held_items(PageEventQueue const& queue) {
  std::lock_guard lock(mutex_);
  return queue.held_items_;
}

std::size_t PageEventHub::waiting_bytes() {
  std::lock_guard lock(mutex_);
  return waiting_bytes_;
}

bool PageEventHub::stalled(PageEventQueue const& queue) {
  std::lock_guard lock(mutex_);
  return queue.stalled(limits_, PageClock::now());
}

}  // namespace mb::fw
