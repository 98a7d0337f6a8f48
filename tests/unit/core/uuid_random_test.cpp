/*
 * Checks that generated UUIDs have the version 4 layout and survive parsing and printing, that the
 * parser takes a fixed set of spellings and refuses near misses, and that the random source fills
 * a large buffer. Parsing yields bytes and a version, and printing those bytes gives one canonical
 * lower-case form whatever the input looked like.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "core/random.h"
#include "core/uuid.h"

namespace mb {
namespace {

TEST(UuidV4, IsLowerCaseHyphenatedVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto text = new_uuid_v4();
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 36u);
    for (std::size_t at = 0; at < 36; ++at) {
      char c = (*text)[at];
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *text;
      }
    }
    EXPECT_EQ((*text)[14], '4');
    // The variant is the top two bits of this digit, fixed at binary 10, which leaves only 8, 9, a
    // and b.
    EXPECT_NE(std::string_view("89ab").find((*text)[19]), std::string_view::npos) << *text;
    auto parsed = parse_uuid(*text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, 4);
    EXPECT_EQ(uuid_to_text(parsed->bytes), *text);
    seen.insert(*text);
  }
  // With 122 random bits in each, a repeat among 64 points to a broken source, not to chance.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ParseUuid, AcceptsTheFourStandardForms) {
  // The last entry is the hyphenated form in upper case; it must print back in lower case like the
  // others.
  constexpr std::string_view kForms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (auto text : kForms) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(uuid_to_text(parsed->bytes), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(parsed->version, 4);
  }
  auto v1 = parse_uuid("c232ab00-9414-11ec-b3c8-9f6bdeced846");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version, 1);
}

TEST(ParseUuid, RefusesNearMisses) {
  // Braces and the urn prefix are taken only around the hyphenated form, and the prefix only in
  // lower case.
  constexpr std::string_view kRefused[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // short
      "67e55044-10b1-426f-9247-bb680e5fe0c80",   // long
      "67e5504410b1-426f-9247-bb680e5fe0c8-",    // hyphens misplaced
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // brace missing
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // other brackets
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (auto text : kRefused) EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
}

TEST(FillRandom, FillsLargeBuffers) {
  // 1 MiB: larger than one getrandom call returns, so the loop must continue.
  std::vector<std::uint8_t> buffer(1 << 20, 0);
  ASSERT_TRUE(fill_random(buffer));
  std::array<std::size_t, 256> counts{};
  for (auto b : buffer) ++counts[b];
  // 1048576 bytes over 256 values average 4096 with a deviation near 64, so 3000 is far out of
  // chance's reach. A half-filled buffer would leave about 2048 for each nonzero value.
  for (auto count : counts) EXPECT_GT(count, 3000u);  // ~4096 each; zeros would fail
}

}  // namespace
}  // namespace mb
