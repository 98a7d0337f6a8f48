// Flow control for work one thread hands to another (a reader handing events
// and requests to the main loop): at most so many items and bytes are handed
// on and not yet done. Past that the producer waits, so it stops reading its
// source and the source's writer is held up in turn, instead of a queue
// growing with everything it writes. Nothing is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace mb::fw {

class FlowGate;

// One item's share of a gate, given back when the last copy of the ticket
// is gone: a task holds it until its work is done. An empty ticket holds nothing.
class FlowTicket {
 public:
  FlowTicket() = default;

 private:
  friend class FlowGate;
  struct Held;
  explicit FlowTicket(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

class FlowGate : public std::enable_shared_from_this<FlowGate> {
 public:
  static std::shared_ptr<FlowGate> make(std::size_t max_items, std::size_t max_bytes);

  // Waits until one more item of `bytes` fits, then counts it. An item over
  // the byte bound on its own goes through once nothing else is held, so no
  // item waits for ever. One producer per gate.
  FlowTicket enter(std::size_t bytes);

  // What tickets hold now.
  std::size_t held_items();
  std::size_t held_bytes();

 private:
  friend class FlowTicket;
  FlowGate(std::size_t max_items, std::size_t max_bytes) : max_items_(max_items), max_bytes_(max_bytes) {}
  void leave(std::size_t bytes);

  std::size_t const max_items_;
  std::size_t const max_bytes_;
  std::mutex mutex_;  // guards items_, bytes_, waiting_; a leaf lock
  std::condition_variable left_;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  bool waiting_ = false;  // a producer waits in enter()
};

}  // namespace mb::fw
