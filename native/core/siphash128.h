// SipHash with the 128-bit output, in its 1-3 (one compression, three
// finalisation rounds) and reference 2-4 forms.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace mb {

struct Hash128 {
  std::uint64_t h1 = 0;  // first half
  std::uint64_t h2 = 0;  // second half
  bool operator==(Hash128 const&) const = default;
};

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, ByteView bytes);
Hash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, ByteView bytes);

}  // namespace mb
