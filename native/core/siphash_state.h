// Internal to the SipHash files: the keyed state and its rounds, shared by
// the 64- and 128-bit forms.
#pragma once

#include <bit>
#include <cstdint>

namespace mb::sip {

struct State {
  std::uint64_t v0, v1, v2, v3;

  static State keyed(std::uint64_t k0, std::uint64_t k1) {
    return {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
  }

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
  // Takes in one little-endian message word with `c` rounds.
  void compress(std::uint64_t m, int c) {
    v3 ^= m;
    rounds(c);
    v0 ^= m;
  }
  std::uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

}  // namespace mb::sip
