/*
 * Computes SipHash with a 128-bit result in one pass over a whole buffer; the public forms differ
 * only in the round counts they pass.
 */
#include "core/siphash128.h"

#include "core/siphash_state.h"

namespace mb {
namespace {

std::uint64_t load_le(std::uint8_t const* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

Hash128 siphash128(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView bytes) {
  sip::State s = sip::State::keyed(k0, k1);
  s.v1 ^= 0xee;
  std::size_t const whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    s.compress(load_le(bytes.data() + i, 8), c);
  }
  // The last word is compressed even when no bytes are left over. For 13 bytes, the final five
  // fill its low bytes and 13 its top byte.
  std::uint64_t last = (std::uint64_t{bytes.size()} << 56) | load_le(bytes.data() + whole, bytes.size() - whole);
  s.compress(last, c);
  s.v2 ^= 0xee;
  s.rounds(d);
  Hash128 out;
  out.h1 = s.sum();
  // The second half continues from the state that gave the first, so h1 must be summed before
  // this.
  s.v1 ^= 0xdd;
  s.rounds(d);
  out.h2 = s.sum();
  return out;
}

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, ByteView bytes) {
  return siphash128(1, 3, k0, k1, bytes);
}

Hash128 siphash24_128(std::uint64_t k0, std::uint64_t k1, ByteView bytes) {
  return siphash128(2, 4, k0, k1, bytes);
}

}  // namespace mb
