#include "agent/pending_requests.h"

#include <utility>

namespace mb {

PendingRequest::~PendingRequest() {
  if (done_) done_(unexpected(Error{kCompletionDroppedText}));
}

void PendingRequest::complete(AgentReply outcome) {
  ReplyCallback done;
  {
    std::lock_guard lock(mutex_);
    // Emptied under the lock, so a second call or the destructor finds nothing; run after it, so
    // the callback may take other locks.
    done = std::exchange(done_, nullptr);
  }
  if (done) done(std::move(outcome));
}

}  // namespace mb
