/*
 * Checks that text is split into pieces of at most a given number of bytes without cutting a UTF-8
 * character, first on chosen edges, then over a range of sizes.
 */
#include "framework/invoke_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace mb::fw {
namespace {

TEST(InvokeWire, SplitsWithoutCuttingACharacter) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t max;
    std::vector<std::string_view> pieces;
  };
  // With a limit of 4, "ab" plus a three-byte character is 5 bytes, so the cut moves back to 2.
  // Stray continuation bytes offer no character start to move back to, so they are cut at the
  // limit.
  Case const cases[] = {
      {"empty", "", 4, {}},
      {"exact ascii", "abcdefgh", 4, {"abcd", "efgh"}},
      {"short tail", "abcdefghi", 4, {"abcd", "efgh", "i"}},
      {"two-byte at the edge", "abc\xC3\xA9", 4, {"abc", "\xC3\xA9"}},
      {"three-byte at the edge", "ab\xE2\x82\xAC", 4, {"ab", "\xE2\x82\xAC"}},
      {"four-byte at the edge", "a\xF0\x9F\x98\x80" "b", 4, {"a", "\xF0\x9F\x98\x80", "b"}},
      {"four-byte exactly", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      {"stray continuations", "\x80\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80\x80"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_utf8_pieces(c.text, c.max), c.pieces);
  }
}

TEST(InvokeWire, PiecesRebuildTheTextAtEverySize) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Starts at 4, the length of the longest UTF-8 character; a smaller limit could not hold one
  // whole.
  for (std::size_t max = 4; max <= 40; ++max) {
    SCOPED_TRACE(max);
    std::string rebuilt;
    for (auto piece : split_utf8_pieces(text, max)) {
      ASSERT_FALSE(piece.empty());
      ASSERT_LE(piece.size(), max);
      ASSERT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80) << "a piece starts inside a character";
      rebuilt += piece;
    }
    EXPECT_EQ(rebuilt, text);
  }
}

}  // namespace
}  // namespace mb::fw
