// The seam before a part's seal, taken by a racer: another process opens the
// part's memory file through /proc/<pid>/fd, as any process of the same user
// may, and changes its last byte (in the section headers, which loading never
// reads) before the host seals it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "entry/embedded_part.h"

namespace mb {

void before_part_seal(EmbeddedPart const& part, int memory) {
  std::string const path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(memory);
  off_t const last = part.end - part.begin - 1;
  unsigned char const changed = static_cast<unsigned char>(part.end[-1] ^ 0x01);
  pid_t const racer = ::fork();
  if (racer == 0) {
    int const file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ::_exit(file >= 0 && ::pwrite(file, &changed, 1, last) == 1 ? 0 : 1);
  }
  int status = 0;
  if (racer < 0 || ::waitpid(racer, &status, 0) != racer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A race that did not happen proves nothing.
    std::fprintf(stderr, "the racer could not write into %s\n", path.c_str());
    std::exit(3);
  }
}

}  // namespace mb
