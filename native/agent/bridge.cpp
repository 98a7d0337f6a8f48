#include "agent/bridge.h"

#include <vector>

#include "agent/agent_lifecycle.h"
#include "agent/channel_writer.h"

namespace mb {

Result<void> Bridge::spawn_child(std::uint64_t generation, FunctionRef<Result<ChildProcess>()> spawn) {
  // Held from the last look at the exit until the new process is known: an
  // exit that ends the connection meanwhile waits here, then ends it.
  auto child = child_.lock();
  if (quitting_.load() || !is_current(generation)) return unexpected(Error{kAppClosingText});
  auto spawned = spawn();
  if (!spawned) return unexpected(std::move(spawned).error());
  *child = std::move(*spawned);
  return {};
}

std::optional<pid_t> Bridge::child_pid() {
  auto child = child_.lock();
  if (!*child) return std::nullopt;
  return (*child)->pid;
}

Result<void> Bridge::send(std::string line, LineNotWritten not_written, LineSecrecy secrecy) {
  std::uint64_t const own = generation_.load();
  auto sent = writer_.send(std::move(line), std::move(not_written), secrecy);
  // An agent cut off for not reading is ended like one that stopped.
  if (!sent && writer_.take_cut_off()) {
    report_disconnect(kCutOffReason);
    stop_process(own);
  }
  return sent;
}

void Bridge::request(json::Object message, ReplyCallback done) {
  // Taken before the limit test: a refused request uses up its id too.
  std::uint64_t const id = take_request_id();
  auto request = std::make_shared<PendingRequest>(std::move(done));
  {
    auto pending = pending_.lock();
    if (pending->size() >= kMaxPendingRequests) {
      request->complete(unexpected(Error{kTooManyPendingText}));
      return;
    }
    pending->emplace(id, request);
  }
  message.set("id", id);
  // Sent without the pending lock: pending and writer are never held together.
  // A write that fails later settles the request as a refused send does now.
  auto sent = send_app_message(*this, json::Value(std::move(message)), [this, id](std::string const& error) {
    (void)complete_request(id, unexpected(Error{error}));
  });
  if (sent) return;
  {
    auto pending = pending_.lock();
    pending->erase(id);
  }
  request->complete(unexpected(std::move(sent).error()));
}

bool Bridge::complete_request(std::uint64_t id, AgentReply outcome) {
  std::shared_ptr<PendingRequest> request;
  {
    auto pending = pending_.lock();
    auto found = pending->find(id);
    if (found == pending->end()) return false;
    request = std::move(found->second);
    pending->erase(found);
  }
  // Completed outside the lock: the callback may send or resolve a page call.
  request->complete(std::move(outcome));
  return true;
}

std::size_t Bridge::pending_count() { return pending_.lock()->size(); }

bool Bridge::is_pending(std::uint64_t id) { return pending_.lock()->contains(id); }

void Bridge::fail_pending_requests(std::string const& text) {
  std::vector<std::shared_ptr<PendingRequest>> taken;
  {
    auto pending = pending_.lock();
    for (auto& [id, request] : *pending) taken.push_back(std::move(request));
    pending->clear();
  }
  for (auto& request : taken) request->complete(unexpected(Error{text}));
}

std::optional<int> Bridge::disconnect() {
  advance_generation();
  // Never waits for a write the agent holds up: ending the agent ends it.
  writer_.close();
  fail_pending_requests(kAgentStoppedText);
  // Held while reaping, so a second caller waits here and then finds no child.
  auto child = child_.lock();
  if (!child->has_value()) return std::nullopt;
  ChildProcess process = std::move(**child);
  child->reset();
  kill_and_reap(process);
  return process.exit_status;
}

void Bridge::stop_process(std::uint64_t generation) {
  // Under the child lock: a launch that replaced the agent advanced the
  // generation first, so a newer agent is never hit.
  auto child = child_.lock();
  // A reaped agent has ended already, and its pid may be another's now.
  if (!is_current(generation) || !child->has_value() || (*child)->exit_status) return;
  // Not reaped here, so the pid cannot be reused before the disconnect reaps it.
  signal_end(**child);
}

}  // namespace mb
