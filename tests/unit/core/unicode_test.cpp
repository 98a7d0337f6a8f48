#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/unicode.h"

namespace mb {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  Case const cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (auto const& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Nfc, NormalisesAndChecks) {
  std::string const composed = "caf\xc3\xa9";     // é as one code point
  std::string const decomposed = "cafe\xcc\x81";  // e + combining acute
  EXPECT_TRUE(is_nfc(composed));
  EXPECT_FALSE(is_nfc(decomposed));
  EXPECT_EQ(to_nfc(decomposed), composed);
  EXPECT_TRUE(is_nfc("frontend/index.html"));
  // Singleton decomposition: U+212B ANGSTROM SIGN becomes U+00C5.
  EXPECT_EQ(to_nfc("\xe2\x84\xab"), "\xc3\x85");
  EXPECT_FALSE(is_nfc("\xe2\x84\xab"));
  EXPECT_FALSE(is_nfc("\xff"));
  EXPECT_EQ(to_nfc("\xff"), std::nullopt);
}

TEST(LowerFull, RootLocaleFullMapping) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  constexpr Case kCases[] = {
      {"Frontend/INDEX.html", "frontend/index.html"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},                 // ÉTÉ
      {"\xc4\xb0", "i\xcc\x87"},                                  // İ -> i + combining dot (full mapping)
      {"I", "i"},                                                 // no Turkish dotless i
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ -> οδος, final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                   // ΣΑ -> σα, sigma not final
      {"\xe1\xba\x9e", "\xc3\x9f"},                               // ẞ -> ß
      {"\xe2\x84\xaa", "k"},                                      // KELVIN SIGN
  };
  for (auto const& c : kCases) EXPECT_EQ(to_lower_full(c.text), std::string(c.lower)) << c.text;
  EXPECT_EQ(to_lower_full("\xc3"), std::nullopt);
}

}  // namespace
}  // namespace mb
