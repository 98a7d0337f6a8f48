#include "agent/pending_requests.h"

#include <utility>
#include <vector>

#include "agent/bridge.h"
#include "agent/channel_writer.h"

namespace mb {

PendingRequest::~PendingRequest() {
  if (done_) done_(unexpected(Error{kCompletionDroppedText}));
}

void PendingRequest::complete(AgentReply outcome) {
  ReplyCallback done;
  {
    std::lock_guard lock(mutex_);
    done = std::exchange(done_, nullptr);
  }
  if (done) done(std::move(outcome));
}

void await_agent_reply(Bridge& bridge, json::Object message, ReplyCallback done) {
  // Taken before the limit test: a refused request uses up its id too.
  std::uint64_t const id = bridge.take_request_id();
  auto request = std::make_shared<PendingRequest>(std::move(done));
  {
    auto pending = bridge.pending.lock();
    if (pending->size() >= kMaxPendingRequests) {
      request->complete(unexpected(Error{kTooManyPendingText}));
      return;
    }
    pending->emplace(id, request);
  }
  message.set("id", id);
  // Sent without the pending lock: pending and writer are never held together.
  // A write that fails later settles the request as a refused send does now.
  auto sent = send_app_message(bridge, json::Value(std::move(message)), [&bridge, id](std::string const& error) {
    (void)complete_pending_request(bridge, id, unexpected(Error{error}));
  });
  if (sent) return;
  {
    auto pending = bridge.pending.lock();
    pending->erase(id);
  }
  request->complete(unexpected(std::move(sent).error()));
}

bool complete_pending_request(Bridge& bridge, std::uint64_t id, AgentReply outcome) {
  std::shared_ptr<PendingRequest> request;
  {
    auto pending = bridge.pending.lock();
    auto found = pending->find(id);
    if (found == pending->end()) return false;
    request = std::move(found->second);
    pending->erase(found);
  }
  // Completed outside the lock: the callback may send or resolve a page call.
  request->complete(std::move(outcome));
  return true;
}

void fail_pending_requests(Bridge& bridge, std::string const& text) {
  std::vector<std::shared_ptr<PendingRequest>> taken;
  {
    auto pending = bridge.pending.lock();
    for (auto& [id, request] : *pending) taken.push_back(std::move(request));
    pending->clear();
  }
  for (auto& request : taken) request->complete(unexpected(Error{text}));
}

}  // namespace mb
