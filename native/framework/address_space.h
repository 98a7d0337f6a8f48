// The address space the web engine needs (RLIMIT_AS, `ulimit -v`). WebKit
// reserves large areas up front, in the host and in every web process, which
// inherits the limit: a web process holds some 75 GiB of address space with
// no limit. Measured under lower limits: at 5 GiB and below the host aborts
// as the engine starts; at 16 to 24 GiB a web process crashes once its page
// allocates a few GiB (WebAssembly memories, a 1 GiB buffer, many objects),
// and its window stays empty; from 32 GiB up every page tried ran. Twice
// that is asked for, so that a start either runs or says why.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace mb::fw {

inline constexpr std::uint64_t kWebEngineAddressSpace = std::uint64_t{64} << 30;

// Fails, naming the limit, when the soft limit is below what the engine
// needs: "the address-space limit (ulimit -v) is 16 GiB; the web engine
// needs at least 64 GiB". Before the engine is loaded.
Result<void> check_address_space_limit();

}  // namespace mb::fw
