#include "core/siphash128.h"

#include <gtest/gtest.h>

#include <array>

namespace mb {
namespace {

// Key 00 01 .. 0f, as the reference vectors use it.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash128, MatchesReference24Vectors) {
  // The first two 128-bit reference outputs (messages "" and "00"), read as
  // two little-endian halves.
  EXPECT_EQ(siphash24_128(kK0, kK1, ByteView()), (Hash128{0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL}));
  std::array<std::uint8_t, 1> const one{0x00};
  EXPECT_EQ(siphash24_128(kK0, kK1, ByteView(one)), (Hash128{0x44af996bd8c187daULL, 0x45fc229b11597634ULL}));
}

TEST(SipHash128, OneThreeDiffersFromTwoFourAndDependsOnEveryInput) {
  std::string const text = "/index.html";
  Hash128 const base = siphash13_128(0, 42, ByteView(text));
  EXPECT_NE(base, siphash24_128(0, 42, ByteView(text)));
  EXPECT_NE(base, siphash13_128(0, 43, ByteView(text)));
  EXPECT_NE(base, siphash13_128(1, 42, ByteView(text)));
  EXPECT_NE(base, siphash13_128(0, 42, ByteView(std::string("/index.htmm"))));
  EXPECT_EQ(base, siphash13_128(0, 42, ByteView(std::string("/index.html"))));
}

}  // namespace
}  // namespace mb
