// The address space the web engine needs (RLIMIT_AS, `ulimit -v`). WebKit
// reserves large areas up front, in the host and in every web process, which
// inherits the limit: a web process holds some 75 GiB of address space with
// no limit, and every WebAssembly memory reserves its whole maximum. Measured
// with heavy pages: one that keeps a 1 GiB typed array, 3 GiB more, four
// WebAssembly memories of 4 GiB maximum and 3 million objects loses its web
// process at 16 and 24 GiB and runs from 32 GiB up; one that grows 16
// memories of 4 GiB maximum by 256 MiB each is refused memory ("RangeError:
// Out of memory") at 32 to 41 GiB. Both ran at 42 GiB (5 of 5) and above (14
// of 15 up to no limit; the other answered late, beside two more such runs).
// The least limit every page tried ran under is asked for.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace mb::fw {

inline constexpr std::uint64_t kWebEngineAddressSpace = std::uint64_t{42} << 30;

// Fails, naming the limit, when the soft limit is below what the engine
// needs: "the address-space limit (ulimit -v) is 16 GiB; the web engine
// needs at least 42 GiB". Before the engine is loaded.
Result<void> check_address_space_limit();

}  // namespace mb::fw
