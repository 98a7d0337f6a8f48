/*
 * Loops over getrandom with a count of the bytes already filled, so a short or interrupted call
 * resumes where the last one stopped.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

namespace mb {

Result<void, OsError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace mb
