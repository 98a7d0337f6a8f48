// The agent's process as the connection holds it, and how it is ended: no
// grace period, since the agent must not outlive the host's decision.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/fd.h"

namespace mb {

struct ChildProcess {
  pid_t pid = -1;
  std::optional<int> exit_status;  // once reaped
  Fd pidfd;                        // where the system gives one
};

// SIGTERM to the process group; SIGKILL to the agent until it is reaped.
// Never waits.
void signal_end(ChildProcess const& child);

// signal_end, then reaps the agent and lets its pidfd go.
void kill_and_reap(ChildProcess& child);

// Whether the process of `pidfd` has ended or ends within `wait`.
bool ends_within(int pidfd, std::chrono::milliseconds wait);

// "The agent service ended with exit status 3." or "... with signal 15
// (SIGTERM).", from the agent's wait status; "The agent service ended."
// when it is not known.
std::string agent_end_text(std::optional<int> wait_status);

}  // namespace mb
