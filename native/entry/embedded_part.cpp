#include "entry/embedded_part.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/fd.h"
#include "core/files.h"
#include "core/os_error.h"

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace mb {
namespace {

Unexpected<Error> failure(EmbeddedPart const& part, std::string const& why) {
  return unexpected(Error{"Marrowbay could not load its " + std::string(part.name) + " part: " + why});
}

// Lazy and global, as the executable's own libraries are: modules that a
// library loads later find them the same way as when they were linked.
Result<PartMain> open_part_library(EmbeddedPart const& part, char const* path) {
  void* library = ::dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (library == nullptr) return failure(part, ::dlerror());
  void* entry = ::dlsym(library, "marrowbay_part_main");
  if (entry == nullptr) return failure(part, ::dlerror());
  return reinterpret_cast<PartMain>(entry);
}

// Until the seal another process of the same user may open the memory file
// through /proc/<pid>/fd and write into it; after the seal nothing changes it,
// so one comparison with the embedded bytes proves what will be loaded.
Result<void> check_sealed_bytes(EmbeddedPart const& part, int memory) {
  auto const size = static_cast<std::size_t>(part.end - part.begin);
  auto status = fd_status(memory);
  if (!status) return failure(part, status.error().text());
  char const changed[] = "the memory file was changed before it was sealed";
  if (static_cast<std::size_t>(status->st_size) != size) return failure(part, changed);
  void* const sealed = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, memory, 0);
  if (sealed == MAP_FAILED) return failure(part, last_os_error().text());
  bool const same = std::memcmp(sealed, part.begin, size) == 0;
  ::munmap(sealed, size);
  if (!same) return failure(part, changed);
  return {};
}

}  // namespace

Result<PartMain> load_embedded_part(EmbeddedPart const& part) {
  if (part.library_file != nullptr) return open_part_library(part, part.library_file);
  std::string const file_name = std::string("marrowbay-") + part.name;
  // Never executable, only mapped: where executable memory files are
  // forbidden (vm.memfd_noexec=2) it still loads. Kernels before 6.3 know no such flag.
  int created = ::memfd_create(file_name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
  if (created < 0 && errno == EINVAL) created = ::memfd_create(file_name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  Fd memory{created};
  if (!memory) return failure(part, last_os_error().text());
  for (unsigned char const* next = part.begin; next < part.end;) {
    ssize_t const wrote = ::write(memory.get(), next, static_cast<std::size_t>(part.end - next));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return failure(part, wrote < 0 ? last_os_error().text() : "the memory file took no byte");
    next += wrote;
  }
  before_part_seal(part, memory.get());
  // Sealed before it is mapped: the code this process runs can then be
  // changed by nobody, not even through /proc/<pid>/fd or map_files.
  if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return failure(part, last_os_error().text());
  if (auto sealed = check_sealed_bytes(part, memory.get()); !sealed) return unexpected(sealed.error());
  std::string const path = "/proc/self/fd/" + std::to_string(memory.get());
  if (::access(path.c_str(), F_OK) != 0) return failure(part, "/proc is not mounted");
  // The mapping keeps the file; the descriptor closes on return.
  return open_part_library(part, path.c_str());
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
