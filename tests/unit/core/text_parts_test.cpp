/*
 * Checks that splitting at a separator yields the pieces in order and copies nothing. A text with
 * n separators gives n + 1 pieces, so an empty text still gives one empty piece.
 */
#include "core/text_parts.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace mb {
namespace {

// The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> parts(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (auto const part : TextParts(text, separator)) out.push_back(part);
  return out;
}

TEST(TextParts, EveryPieceInOrderWithTheEmptyOnes) {
  struct Case {
    std::string_view text;
    char separator;
    std::vector<std::string_view> parts;
  };
  Case const cases[] = {
      {"1.2.3", '.', {"1", "2", "3"}},
      {"", '.', {""}},
      {".", '.', {"", ""}},
      {"a..b", '.', {"a", "", "b"}},
      {"/usr/bin/", '/', {"", "usr", "bin", ""}},
      {"a.b/c", '/', {"a.b", "c"}},
  };
  for (auto const& c : cases) EXPECT_EQ(parts(c.text, c.separator), c.parts) << c.text;
}

TEST(TextParts, PiecesAreViewsIntoTheText) {
  std::string_view const text = "ab:cd";
  auto const found = parts(text, ':');
  ASSERT_EQ(found.size(), 2u);
  // Equal addresses, not just equal characters, show that "cd" was not copied.
  EXPECT_EQ(found[1].data(), text.data() + 3);
}

}  // namespace
}  // namespace mb
