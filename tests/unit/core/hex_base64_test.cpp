#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"

namespace mb {
namespace {

TEST(Hex, LowerCaseHighNibbleFirst) {
  std::vector<std::uint8_t> const bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(Hex, ParseIsStrict) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  Case const cases[] = {
      {"", std::string()},
      {"00ff", std::string("\x00\xff", 2)},
      {"AbCd", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {" 00", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_hex(c.text), c.bytes) << c.text;
}

TEST(Hex, IsLowerHexWantsExactLengthAndCase) {
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcde", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeg", 16));
}

constexpr char kAlphabetForTest[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 4648 section 10.
struct Rfc4648 {
  std::string_view plain;
  std::string_view encoded;
};
constexpr Rfc4648 kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors) {
  for (auto const& c : kRfc4648) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), std::string(c.plain)) << c.encoded;
    EXPECT_EQ(base64_decode_padding_optional(c.encoded), std::string(c.plain)) << c.encoded;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string const text = base64_encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64_decode(text), all);
}

TEST(Base64, StrictDecodeRefusesNonCanonicalText) {
  constexpr std::string_view kRefused[] = {
      "Zg",          // padding missing
      "Zm8",         // padding missing
      "Zg=",         // padding short
      "Zg===",       // padding long
      "Zh==",        // unused bits set
      "Zm9=",        // unused bits set
      "Zg==Zg==",    // padding inside
      "=Zg=",        // padding first
      "Zm9v\n",      // line break
      "Zm 9v",       // inner space
      "Zm9-",        // URL-safe alphabet
      "Zm9_",        //
      "Z",           // impossible length
      "====",        //
  };
  for (auto text : kRefused) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

// Every accepted text must be the one canonical encoding of its bytes, and
// the padding-optional decoder must agree with the strict one on padded
// text. Checked over all four-character texts with a few first characters.
TEST(Base64, AcceptsOnlyCanonicalQuads) {
  std::string const symbols = std::string(kAlphabetForTest) + "=";
  std::size_t accepted = 0;
  for (char a : std::string_view("AQ/=")) {
    for (char b : symbols) {
      for (char c : symbols) {
        for (char d : symbols) {
          std::string const text{a, b, c, d};
          auto strict = base64_decode(text);
          ASSERT_EQ(strict.has_value(), strict && base64_encode(*strict) == text) << text;
          ASSERT_EQ(base64_decode_padding_optional(text), strict) << text;
          accepted += strict.has_value();
        }
      }
    }
  }
  // Per usable first character: 64^3 full quads, 4 "xy==" (y a multiple of
  // 16) and 64 * 16 "xyz=" (z a multiple of 4).
  EXPECT_EQ(accepted, 3u * (64 * 64 * 64 + 4 + 64 * 16));
}

TEST(Base64, PaddingOptionalDecode) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  Case const cases[] = {
      {"Zg", "f"},          {"Zm8", "fo"},           {"Zm9vYg", "foob"},  {"Zg==", "f"},
      {"Zg=", std::nullopt}, {"Zh", std::nullopt},     {"Z", std::nullopt}, {"Zm9v\n", std::nullopt},
      {"Zm 9v", std::nullopt}, {"Zm9vY", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(base64_decode_padding_optional(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace mb
