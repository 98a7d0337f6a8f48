#include "agent/child_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace mb {

void signal_end(ChildProcess const& child) {
  (void)::kill(-child.pid, SIGTERM);
  if (child.exit_status) return;
  bool signalled = false;
  if (child.pidfd) signalled = ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0) == 0;
  if (!signalled) (void)::kill(child.pid, SIGKILL);
}

void kill_and_reap(ChildProcess& child) {
  signal_end(child);
  if (!child.exit_status) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(child.pid, &status, 0);
    } while (reaped == -1 && errno == EINTR);
    if (reaped == child.pid) child.exit_status = status;
  }
  child.pidfd.reset();
}

}  // namespace mb
