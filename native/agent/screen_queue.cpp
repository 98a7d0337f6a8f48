/*
 * A mutex, a deque and a condition variable in one shared state carry JSON messages from the
 * senders to the receiver. The handles keep that state alive together, so either end may go first.
 * Building or copying a sender raises a count and destroying one lowers it; the receiver's wait
 * ends on a message or on a count of zero.
 */
#include "agent/screen_queue.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace mb {

namespace detail {
struct ScreenQueueState {
  std::mutex mutex;  // guards the three fields below; a leaf lock
  std::deque<json::Value> messages;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::condition_variable changed;
};
}  // namespace detail

ScreenSender::ScreenSender(std::shared_ptr<detail::ScreenQueueState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ScreenSender::ScreenSender(ScreenSender const& other) : ScreenSender(other.state_) {}

// The source's share of the count passes over with the pointer, so the count stays as it is.
ScreenSender::ScreenSender(ScreenSender&& other) noexcept : state_(std::move(other.state_)) {}

ScreenSender::~ScreenSender() {
  // Null after a move, when there is no share left to give back.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->changed.notify_all();
}

bool ScreenSender::send(json::Value message) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->messages.push_back(std::move(message));
  state_->changed.notify_all();
  return true;
}

ScreenReceiver::ScreenReceiver(std::shared_ptr<detail::ScreenQueueState> state) : state_(std::move(state)) {}

ScreenReceiver::~ScreenReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->messages.clear();
}

std::optional<json::Value> ScreenReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->messages.empty() || state_->senders == 0; });
  // Messages queued before the last sender left are still handed out, so empty here means closed.
  if (state_->messages.empty()) return std::nullopt;
  json::Value message = std::move(state_->messages.front());
  state_->messages.pop_front();
  return message;
}

std::pair<ScreenSender, ScreenReceiver> make_screen_queue() {
  auto state = std::make_shared<detail::ScreenQueueState>();
  ScreenReceiver receiver(state);
  ScreenSender sender(std::move(state));
  return {std::move(sender), std::move(receiver)};
}

}  // namespace mb
