/*
 * Reads the process's soft address-space limit and turns one below the web engine's need into an
 * error that states both sizes.
 */
#include "framework/address_space.h"

#include <sys/resource.h>

#include <string>

namespace mb::fw {
namespace {

// Whole GiB where the size is one, else MiB (rounded down).
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kGib = std::uint64_t{1} << 30, kMib = std::uint64_t{1} << 20;
  if (bytes % kGib == 0) return std::to_string(bytes / kGib) + " GiB";
  // A GiB and a half is no whole GiB, so it reads "1536 MiB".
  return std::to_string(bytes / kMib) + " MiB";
}

}  // namespace

Result<void> check_address_space_limit() {
  rlimit limit{};
  // A limit that cannot be read passes like an unlimited one.
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  if (limit.rlim_cur >= kWebEngineAddressSpace) return {};
  return unexpected(Error{"the address-space limit (ulimit -v) is " + size_text(limit.rlim_cur) +
                          "; the web engine needs at least " + size_text(kWebEngineAddressSpace)});
}

}  // namespace mb::fw
