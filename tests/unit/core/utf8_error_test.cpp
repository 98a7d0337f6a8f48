/*
 * Checks the search for the first invalid UTF-8 sequence, the message made from it and the lossy
 * repair. An error carries the index of the bad sequence and its length, or no length when the
 * text ends in the middle of a character.
 */
#include "core/utf8_error.h"

#include <gtest/gtest.h>

namespace mb {
namespace {

TEST(Utf8Error, FindsFirstBadSequenceWithItsLength) {
  struct Case {
    std::string_view bytes;
    std::optional<Utf8Error> error;
  };
  // E2 82 followed by "(" is an error of length 2, but E2 82 at the end has no length, since a
  // further byte could still complete it.
  Case const cases[] = {
      {"plain", std::nullopt},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xFF", Utf8Error{0, 1}},
      {"ab\x80", Utf8Error{2, 1}},
      {"\xE2\x82", Utf8Error{0, std::nullopt}},
      {"x\xF0\x9F\x98", Utf8Error{1, std::nullopt}},
      {"\xE2(", Utf8Error{0, 1}},
      {"\xE2\x82(", Utf8Error{0, 2}},
      {"\xF0\x9F\x98(", Utf8Error{0, 3}},
      {"\xC0\xAF", Utf8Error{0, 1}},      // overlong
      {"\xED\xA0\x80", Utf8Error{0, 1}},  // surrogate
      {"\xF4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(find_utf8_error(c.bytes), c.error) << testing::PrintToString(c.bytes);
}

TEST(Utf8Error, TextsAndLossyRepair) {
  EXPECT_EQ(utf8_error_text({0, 1}), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_error_text({3, std::nullopt}), "incomplete utf-8 byte sequence from index 3");
  // The literals are split because a hex escape would otherwise take in the following "b".
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xE2\x82(x"), "\xEF\xBF\xBD(x");
}

}  // namespace
}  // namespace mb
