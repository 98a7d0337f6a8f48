/*
 * Pins SipHash-1-3 to fixed outputs, once in a single call and once through the streaming hasher,
 * which must agree wherever the input is cut. The path hash is pinned the same way, as its values
 * must not change with how the components are fed.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/siphash.h"

namespace mb {
namespace {

// Vectors from tests/e2e/siphash_reference.py (which also reproduces the published
// SipHash-2-4 vector, checking the reference itself).
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Gives the bytes 0, 1, 2 and so on up to n - 1, so a swapped or dropped byte changes the hash.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash13, MatchesReferenceAcrossBlockBoundaries) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  // The lengths sit around the 8-byte block: 7 is all tail, 8 is one block with an empty tail, 9
  // is a block and one byte over.
  constexpr Case kCases[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (auto const& c : kCases) {
    EXPECT_EQ(siphash13(kK0, kK1, counting_bytes(c.length)), c.hash) << c.length;
  }
}

TEST(SipHash13, ZeroKeys) {
  EXPECT_EQ(siphash13(0, 0, ""), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13(0, 0, "abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash13(0, 0, "hello world!"), 0x0ba7c0aefd09fad0ULL);
}

TEST(SipHash13, StreamingEqualsOneShotWhateverTheSplit) {
  std::string const data = counting_bytes(63);
  // Splits 0 and 63 make one of the writes empty. Split 5 leaves a partial block that the second
  // write must complete. The expected hash is the 63-byte row above.
  for (std::size_t split = 0; split <= data.size(); ++split) {
    SipHasher13 hasher(kK0, kK1);
    hasher.write(std::string_view(data).substr(0, split));
    hasher.write(std::string_view(data).substr(split));
    EXPECT_EQ(hasher.finish(), 0x9d199062b7bbb3a8ULL) << split;
  }
}

TEST(ProfilePathHash, FeedsComponentsAndMixedLengths) {
  struct Case {
    char const* path;
    std::uint64_t hash;
  };
  constexpr Case kCases[] = {
      {"/tmp/qualify", 0xe25e00d931baba83ULL},
      {"/home/user/profile dir", 0xf426788cc8286804ULL},
      // Same bytes, other split: the length mix must tell them apart.
      {"/a/bc", 0xf59b179312393dfaULL},
      {"/ab/c", 0x6fe0081832cd4e5dULL},
  };
  for (auto const& c : kCases) EXPECT_EQ(profile_path_hash(c.path), c.hash) << c.path;
}

}  // namespace
}  // namespace mb
