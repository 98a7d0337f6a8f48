/*
 * Pins the rules for version texts, digests, inventory paths and whole file maps, using only
 * values built in memory. The single-value checks come first; the file map tests then combine
 * paths, digests and sizes and show which error wins when several rules could apply. Most entries
 * share one valid digest, so a refusal comes from the field a case is about. The last tests cover
 * the version threshold for family storage and the baseline's agent entry.
 */
#include "updates/inventory_rules.h"

#include <gtest/gtest.h>

#include "updates/runtime_descriptor.h"

namespace mb::updates {
namespace {

std::string const kHex(64, 'a');

TEST(StrictVersion, AcceptsOnlyThreePlainNumbers) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value; one more must be refused, not
  // wrapped to 0. A lone 0 is a valid part, but a leading zero as in 01 is not.
  constexpr Case kCases[] = {
      {"0.0.0", true},          {"18446744073709551615.0.0", true}, {"18446744073709551616.0.0", false},
      {"01.2.3", false},        {"1.2", false},                     {"1.2.3.4", false},
      {"1..3", false},          {"1.2.3-beta", false},              {"+1.2.3", false},
      {"", false},              {"1.2.", false},                    {"10.20.30", true},
  };
  for (auto const& c : kCases) {
    auto const result = check_strict_version(c.text);
    EXPECT_EQ(result.has_value(), c.ok) << c.text;
    if (!result) {
      EXPECT_EQ(result.error().text(), "invalid update metadata: version must be strict numeric semver");
    }
  }
}

TEST(Sha256Text, LowerCaseHexOfSixtyFourOnly) {
  EXPECT_TRUE(check_sha256_hex(kHex));
  EXPECT_FALSE(check_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(check_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(check_sha256_hex(std::string(65, 'a')));
  EXPECT_EQ(check_sha256_hex("g").error().text(), "invalid update metadata: invalid SHA-256 value");
}

TEST(InventoryPath, SafeNamesUnderAllowedTopFolders) {
  struct Case {
    std::string_view path;
    bool ok;
  };
  // Names such as CON and lpt9 are reserved devices on Windows, even with an extension, while com0
  // and con1 are ordinary names. The space in "a /b" shows that each folder name is checked, not
  // just the last one. "front/x" shows that the top folder must match as a whole.
  Case const cases[] = {
      {"frontend/index.html", true}, {"frontend/CON.txt", false}, {"frontend/lpt9", false},
      {"frontend/a.", false},        {"frontend/a /b", false},    {"frontend//a", false},
      {"frontend/./a", false},       {"frontend/../a", false},    {"frontend/com0", true},
      {"frontend/con1", true},       {"frontend/.env", true},     {"frontend/a\\b", false},
      {"frontend/a:b", false},       {"frontend/a\tb", false},    {"frontend/a\x7f", true},
      {"/frontend/a", false},        {"frontend/a/", false},      {"misc/a", false},
      {"host/x", false},             {"frontend", true},          {"front/x", false},
      {"frontend/caf\xc3\xa9", true},  // composed é
      {"frontend/cafe\xcc\x81", false},  // e + combining acute: not NFC
  };
  for (auto const& c : cases) EXPECT_EQ(is_inventory_path(c.path, kUpdateTopFolders), c.ok) << c.path;
  // The same path fails above with the update folders, so the caller's choice of folder list
  // decides whether host/ is allowed.
  EXPECT_TRUE(is_inventory_path("host/x", kBaselineTopFolders));
  EXPECT_TRUE(is_inventory_path("frontend/" + std::string(231, 'a'), kUpdateTopFolders));   // 240 bytes
  EXPECT_FALSE(is_inventory_path("frontend/" + std::string(232, 'a'), kUpdateTopFolders));  // 241 bytes
}

TEST(FileInventory, RefusesCollisionsNamingTheLaterPath) {
  // In byte order "I" (0x49) sorts before "i" (0x69), so the lower-case path is the later one and
  // the one the error names.
  FileMap files{{"frontend/Index.html", {kHex, 1}}, {"frontend/index.html", {kHex, 1}}};
  EXPECT_EQ(check_file_inventory(files, false).error().text(),
            "invalid update metadata: unsafe/colliding inventory path: frontend/index.html");
}

TEST(FileInventory, FullUnicodeLowerCaseCollides) {
  // U+1E9E (capital sharp s) lower-cases to U+00DF.
  FileMap files{{"data/\xc3\x9f", {kHex, 1}}, {"data/\xe1\xba\x9e", {kHex, 1}}};
  // Lower-casing ASCII letters alone would leave these two names distinct and miss the collision.
  EXPECT_FALSE(check_file_inventory(files, false));
}

TEST(FileInventory, LimitsAndMessages) {
  struct Case {
    char const* name;
    FileMap files;
    bool baseline;
    std::string_view error;  // empty: passes
  };
  // The sum is what counts: 1,073,741,823 + 1 is exactly 1 GiB and passes, and the next map is one
  // byte over.
  FileMap at_limit{{"data/a", {kHex, 1'073'741'823}}, {"data/b", {kHex, 1}}};
  FileMap over_limit{{"data/a", {kHex, 1'073'741'824}}, {"data/b", {kHex, 1}}};
  // 1 + UINT64_MAX wraps to 0, which would pass any size limit, so the overflow needs an error of
  // its own.
  FileMap wrapping{{"data/a", {kHex, 1}}, {"data/b", {kHex, UINT64_MAX}}};
  // One map serves two cases. As a baseline its 4 GiB pass; as an update it breaks both the folder
  // and the size rule, and the path error is the one reported.
  FileMap baseline_big{{"host/a", {kHex, 4'294'967'296ULL}}};
  FileMap bad_digest{{"data/a", {std::string(64, 'A'), 1}}};
  Case const cases[] = {
      {"empty", {}, false, ""},
      {"update at 1 GiB", at_limit, false, ""},
      {"update over 1 GiB", over_limit, false, "inventory exceeds byte limit"},
      {"wrapping sum", wrapping, true, "inventory size overflow"},
      {"baseline at 4 GiB", baseline_big, true, ""},
      {"host in update", baseline_big, false, "unsafe/colliding inventory path: host/a"},
      {"upper-case digest", bad_digest, false, "unsafe/colliding inventory path: data/a"},
  };
  for (auto const& c : cases) {
    auto const result = check_file_inventory(c.files, c.baseline);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().detail(), c.error) << c.name;
    }
  }
}

TEST(FileInventory, CountsBeforeLookingAtPaths) {
  FileMap files;
  for (int i = 0; i < 4096; ++i) files["data/" + std::to_string(i)] = {kHex, 1};
  EXPECT_TRUE(check_file_inventory(files, false));
  // This 4097th entry also has a bad path and a bad digest. Expecting the count error proves that
  // the count is checked before any entry is looked at.
  files["bad path/"] = {"x", 1};
  EXPECT_EQ(check_file_inventory(files, false).error().detail(), "too many files");
}

TEST(FamilyStorage, ThresholdIsZeroSevenTwo) {
  struct Case {
    std::string_view version;
    bool family;
  };
  constexpr Case kCases[] = {{"0.7.2", true},  {"0.8.0", true}, {"1.0.0", true},  {"0.7.1", false},
                             {"0.6.9", false}, {"0.7", false},  {"0.7.2.0", true}, {"0.x.8", true}};
  for (auto const& c : kCases) EXPECT_EQ(uses_family_storage(c.version), c.family) << c.version;
}

TEST(BaselineAgent, RulesInOrder) {
  // The third field marks a file as executable. "host/run" is missing from the map too, yet the
  // folder error is expected, so that rule comes first; "agent/" passes it but names no entry.
  FileMap files{{"agent/run", {kHex, 1, true}}, {"agent/lib", {kHex, 1, false}}};
  EXPECT_TRUE(check_baseline_agent("agent/run", files));
  EXPECT_EQ(check_baseline_agent("host/run", files).error().detail(), "baseline agent must be under agent/");
  EXPECT_EQ(check_baseline_agent("agent/", files).error().detail(), "baseline agent is absent from inventory");
  EXPECT_EQ(check_baseline_agent("agent/other", files).error().detail(), "baseline agent is absent from inventory");
  EXPECT_EQ(check_baseline_agent("agent/lib", files).error().detail(), "baseline agent is not marked executable");
}

}  // namespace
}  // namespace mb::updates
