/*
 * Checks the open-file limit against the fixed reserve plus a running total of promised
 * descriptors.
 */
#include "framework/descriptor_reserve.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/open_file_limit.h"
#include "core/os_error.h"

namespace mb::fw {
namespace {

std::size_t g_promised = 0;  // main thread only

}  // namespace

Result<void> keep_descriptor_reserve(std::string_view doing) {
  // With 8 promised, the check asks for 32 + 8 = 40.
  if (leaves_descriptor_reserve(kDescriptorReserve + g_promised)) return {};
  return unexpected(Error{"failed to " + std::string(doing) + ": " + os_error_description(EMFILE)});
}

void promise_descriptors(std::size_t count) { g_promised += count; }

// Capped because the unsigned total would wrap: settling 4 with 2 promised leaves 0.
void settle_descriptors(std::size_t count) { g_promised -= std::min(count, g_promised); }

}  // namespace mb::fw
