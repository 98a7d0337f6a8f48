// Cryptographically secure random bytes from the kernel (getrandom).
#pragma once

#include <cstdint>
#include <span>

#include "core/os_error.h"
#include "core/result.h"

namespace mb {

// Fills the whole buffer; blocks only until the kernel's pool is first
// initialised. Interrupted or short reads are continued.
Result<void, OsError> fill_random(std::span<std::uint8_t> out);

}  // namespace mb
