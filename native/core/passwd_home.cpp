/*
 * Looks up the real user id's password entry and returns its folder as an owned copy.
 */
#include "core/passwd_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace mb {

std::optional<std::string> passwd_home() {
  long const size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest, hence the fallback.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace mb
