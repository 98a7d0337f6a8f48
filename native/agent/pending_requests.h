// Requests to the agent service that await its "result" line: "invoke" from
// the pages and "asset" from the pinewell-image scheme. Each gets a fresh id
// from the Bridge (Bridge::request) and one entry in its pending map (at most
// 256) until the answer arrives, its send fails or the agent service is
// disconnected.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/result.h"

namespace mb {

inline constexpr std::size_t kMaxPendingRequests = 256;
inline constexpr char kTooManyPendingText[] = "Too many pending app requests.";
inline constexpr char kCompletionDroppedText[] = "Agent service disconnected.";

// The agent's value as the JSON text it wrote (checked, never parsed into a
// tree and written again on its way to a page), or an error text.
using AgentReply = Result<std::string>;
using ReplyCallback = std::function<void(AgentReply)>;

// The one-shot completion of one request. Destroyed without an outcome, it
// answers "Agent service disconnected.".
struct PendingRequest {
 public:
  explicit PendingRequest(ReplyCallback done) : done_(std::move(done)) {}
  PendingRequest(PendingRequest const&) = delete;
  PendingRequest& operator=(PendingRequest const&) = delete;
  ~PendingRequest();

  // The first outcome wins; later ones are dropped.
  void complete(AgentReply outcome);

 private:
  std::mutex mutex_;  // guards done_; a leaf lock below the Bridge's
  ReplyCallback done_;
};

}  // namespace mb
