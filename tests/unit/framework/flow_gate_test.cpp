#include "framework/flow_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace mb::fw {
namespace {

using namespace std::chrono_literals;

// Enters `bytes` on another thread; says whether it got through within a
// short look, then (whatever happened) waits for it.
struct Entering {
  std::atomic<bool> entered{false};
  FlowTicket ticket;
  std::thread thread;
  Entering(FlowGate& gate, std::size_t bytes) : thread([this, &gate, bytes] {
    ticket = gate.enter(bytes);
    entered = true;
  }) {}
  ~Entering() {
    if (thread.joinable()) thread.join();
  }
  bool within(std::chrono::milliseconds wait) {
    auto const until = std::chrono::steady_clock::now() + wait;
    while (!entered && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return entered;
  }
};

TEST(FlowGate, AProducerPastTheBoundWaitsUntilHalfOfWhatItHandedOnIsDone) {
  struct Case {
    char const* name;
    std::size_t max_items, max_bytes;
    std::vector<std::size_t> held;  // bytes of the tickets handed on first
    std::size_t next;               // bytes of the item that must wait
  };
  Case const kCases[] = {
      {"items", 4, 1000, {1, 1, 1, 1}, 1},
      {"bytes", 100, 100, {40, 40}, 30},
      {"an item over the byte bound, behind others", 100, 100, {10, 10, 10}, 500},
  };
  for (auto const& c : kCases) {
    SCOPED_TRACE(c.name);
    auto gate = FlowGate::make(c.max_items, c.max_bytes);
    std::vector<FlowTicket> held;
    for (std::size_t bytes : c.held) held.push_back(gate->enter(bytes));
    Entering next(*gate, c.next);
    EXPECT_FALSE(next.within(200ms)) << "went past the bound";
    // Let go of all but the last: under half of both bounds then, or empty.
    while (held.size() > 1) held.erase(held.begin());
    if (c.next > c.max_bytes) {
      EXPECT_FALSE(next.within(200ms)) << "an oversized item went through beside another";
      held.clear();
    }
    EXPECT_TRUE(next.within(20s)) << "still waits once the work is done";
    next.thread.join();
    EXPECT_EQ(gate->held_items(), held.size() + 1);
  }
}

TEST(FlowGate, CopiesOfATicketHoldOneShareUntilTheLastIsGone) {
  auto gate = FlowGate::make(8, 1000);
  {
    FlowTicket first = gate->enter(100);
    FlowTicket second = first;
    EXPECT_EQ(gate->held_items(), 1u);
    EXPECT_EQ(gate->held_bytes(), 100u);
    first = FlowTicket();
    EXPECT_EQ(gate->held_items(), 1u) << "let go while a copy still holds it";
  }
  EXPECT_EQ(gate->held_items(), 0u);
  EXPECT_EQ(gate->held_bytes(), 0u);
}

}  // namespace
}  // namespace mb::fw
