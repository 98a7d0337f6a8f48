#include "framework/descriptor_reserve.h"

#include <cerrno>
#include <string>

#include "core/open_file_limit.h"
#include "core/os_error.h"

namespace mb::fw {

Result<void> keep_descriptor_reserve(std::string_view doing) {
  if (leaves_descriptor_reserve(kDescriptorReserve)) return {};
  return unexpected(Error{"failed to " + std::string(doing) + ": " + os_error_description(EMFILE)});
}

}  // namespace mb::fw
