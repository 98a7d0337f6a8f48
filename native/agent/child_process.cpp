/*
 * Ends the agent's process and words that end for people. kill_and_reap signals through
 * signal_end, then blocks in waitpid and stores the status, from which agent_end_text can build
 * its sentence. Once exit_status is set, signal_end stops after the group's SIGTERM, since the
 * number of a reaped process may be given to another.
 */
#include "agent/child_process.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace mb {

void signal_end(ChildProcess const& child) {
  (void)::kill(-child.pid, SIGTERM);
  if (child.exit_status) return;
  bool signalled = false;
  // The pidfd names this very process, so it goes first; the pid serves when there is no pidfd or
  // the call fails.
  if (child.pidfd) signalled = ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0) == 0;
  if (!signalled) (void)::kill(child.pid, SIGKILL);
}

bool ends_within(int pidfd, std::chrono::milliseconds wait) {
  pollfd ended{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  // A timeout gives 0 and a failed poll -1, so both read as not ended.
  return ready == 1;
}

std::string agent_end_text(std::optional<int> wait_status) {
  std::string text = "The agent service ended";
  if (wait_status && WIFEXITED(*wait_status)) {
    text += " with exit status " + std::to_string(WEXITSTATUS(*wait_status));
  } else if (wait_status && WIFSIGNALED(*wait_status)) {
    int const signal = WTERMSIG(*wait_status);
    text += " with signal " + std::to_string(signal);
    if (char const* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  }
  return text + ".";
}

void kill_and_reap(ChildProcess& child) {
  signal_end(child);
  if (!child.exit_status) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(child.pid, &status, 0);
    } while (reaped == -1 && errno == EINTR);
    // If waitpid fails, the status stays unset and the end text names no cause.
    if (reaped == child.pid) child.exit_status = status;
  }
  child.pidfd.reset();
}

}  // namespace mb
