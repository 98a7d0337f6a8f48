#include "agent/startup_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/fd.h"

namespace mb {

void write_startup_trace(std::string_view step) {
  char const* path = std::getenv("PINEWELL_STARTUP_TRACE");
  if (!path) return;
  // Non-blocking: a FIFO named here must not hang start-up.
  Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd) return;
  std::string line = std::to_string(::getpid());
  line += ' ';
  line += step;
  line += '\n';
  // One write in append mode keeps lines of several processes apart.
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace mb
