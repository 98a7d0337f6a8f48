#include "entry/embedded_part.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include "core/fd.h"
#include "core/os_error.h"

namespace mb {
namespace {

Unexpected<Error> failure(EmbeddedPart const& part, std::string const& why) {
  return unexpected(Error{"Marrowbay could not load its " + std::string(part.name) + " part: " + why});
}

}  // namespace

Result<PartMain> load_embedded_part(EmbeddedPart const& part) {
  std::string const file_name = std::string("marrowbay-") + part.name;
  Fd memory{::memfd_create(file_name.c_str(), MFD_CLOEXEC)};
  if (!memory) return failure(part, last_os_error().text());
  for (unsigned char const* next = part.begin; next < part.end;) {
    ssize_t const wrote = ::write(memory.get(), next, static_cast<std::size_t>(part.end - next));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return failure(part, wrote < 0 ? last_os_error().text() : "the memory file took no byte");
    next += wrote;
  }
  // Named by process id rather than "self": a debugger attached from outside
  // opens this same path to read the part's symbols.
  std::string const path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(memory.get());
  // Lazy and global, as the executable's own libraries are: modules that a
  // library loads later find them the same way as when they were linked.
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (library == nullptr) return failure(part, ::dlerror());
  void* entry = ::dlsym(library, "marrowbay_part_main");
  if (entry == nullptr) return failure(part, ::dlerror());
  // Kept open for the life of the process, for that debugger; the library
  // stays mapped either way, and exec closes it.
  memory.release();
  return reinterpret_cast<PartMain>(entry);
}

int run_embedded_part(EmbeddedPart const& part, int argc, char** argv) {
  auto entry = load_embedded_part(part);
  if (!entry) {
    std::fprintf(stderr, "%s\n", entry.error().text().c_str());
    return 1;
  }
  return (*entry)(argc, argv);
}

}  // namespace mb
