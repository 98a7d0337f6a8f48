#include "framework/flow_gate.h"

#include <utility>

namespace mb::fw {

struct FlowTicket::Held {
  Held(std::shared_ptr<FlowGate> owner, std::size_t size) : gate(std::move(owner)), bytes(size) {}
  Held(Held const&) = delete;
  Held& operator=(Held const&) = delete;
  ~Held() { gate->leave(bytes); }

  std::shared_ptr<FlowGate> gate;  // outlives its producer while work is under way
  std::size_t bytes;
};

std::shared_ptr<FlowGate> FlowGate::make(std::size_t max_items, std::size_t max_bytes) {
  return std::shared_ptr<FlowGate>(new FlowGate(max_items, max_bytes));
}

FlowTicket FlowGate::enter(std::size_t bytes) {
  {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    left_.wait(lock, [&] {
      return items_ == 0 || (items_ < max_items_ && bytes <= max_bytes_ && bytes_ <= max_bytes_ - bytes);
    });
    waiting_ = false;
    ++items_;
    bytes_ += bytes;
  }
  return FlowTicket(std::make_shared<FlowTicket::Held>(shared_from_this(), bytes));
}

void FlowGate::leave(std::size_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    --items_;
    bytes_ -= bytes;
    // A waiting producer wakes once half has gone, not for every item: it
    // then hands on a batch, and the two threads do not take turns per item.
    wake = waiting_ && (items_ == 0 || (items_ <= max_items_ / 2 && bytes_ <= max_bytes_ / 2));
  }
  if (wake) left_.notify_all();
}

std::size_t FlowGate::held_items() {
  std::lock_guard lock(mutex_);
  return items_;
}

std::size_t FlowGate::held_bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace mb::fw
