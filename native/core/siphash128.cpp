#include "core/siphash128.h"

#include <bit>

namespace mb {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  std::uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

std::uint64_t load_le(std::uint8_t const* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

Hash128 siphash128(int c, int d, std::uint64_t k0, std::uint64_t k1, ByteView bytes) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  std::size_t const whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le(bytes.data() + i, 8);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  std::uint64_t last = (std::uint64_t{bytes.size()} << 56) | load_le(bytes.data() + whole, bytes.size() - whole);
  s.v3 ^= last;
  s.rounds(c);
  s.v0 ^= last;
  s.v2 ^= 0xee;
  s.rounds(d);
  Hash128 out;
  out.h1 = s.sum();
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
