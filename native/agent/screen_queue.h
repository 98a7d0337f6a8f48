// The screen queue of one agent service: an unbounded first-in first-out
// queue of "screen" messages from the screen poll's main-thread probes to the
// screen writer thread. It closes for the receiver when every sender is gone;
// sending fails once the receiver is gone.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/json/json_value.h"

namespace mb {

namespace detail {
struct ScreenQueueState;
}

class ScreenSender {
 public:
  explicit ScreenSender(std::shared_ptr<detail::ScreenQueueState> state);
  ScreenSender(ScreenSender const& other);
  ScreenSender(ScreenSender&& other) noexcept;
  ScreenSender& operator=(ScreenSender const&) = delete;
  ScreenSender& operator=(ScreenSender&&) = delete;
  ~ScreenSender();

  // Never blocks. False when the receiver is gone; the message is dropped.
  bool send(json::Value message) const;

 private:
  std::shared_ptr<detail::ScreenQueueState> state_;
};

class ScreenReceiver {
 public:
  explicit ScreenReceiver(std::shared_ptr<detail::ScreenQueueState> state);
  ScreenReceiver(ScreenReceiver&& other) noexcept = default;
  ScreenReceiver(ScreenReceiver const&) = delete;
  ScreenReceiver& operator=(ScreenReceiver const&) = delete;
  ScreenReceiver& operator=(ScreenReceiver&&) = delete;
  ~ScreenReceiver();

  // Waits without a time-out; none once the queue is empty and every sender is gone.
  std::optional<json::Value> receive();

 private:
  std::shared_ptr<detail::ScreenQueueState> state_;
};

std::pair<ScreenSender, ScreenReceiver> make_screen_queue();

}  // namespace mb
