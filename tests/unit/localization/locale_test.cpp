/*
 * Checks the handling of language settings: which tags are supported, how a loosely written
 * setting is turned into one of them, and which candidates the environment offers in what order.
 * The support check is strict, while normalisation forgives case, separators and encoding
 * suffixes. The environment belongs to the whole process, so tests that change it hold an EnvGuard
 * for as long as their values are set.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "localization/locale.h"

namespace mb {
namespace {

// No case folding and no fallback from a region happen here: "en" is refused although
// normalize_locale turns it into "en-GB".
TEST(SupportedLocale, ExactTagsOnly) {
  for (auto tag : {"en-GB", "fr", "es", "de", "uk", "ru", "ja", "fil", "hi", "zh-Hans", "zh-Hant"})
    EXPECT_TRUE(is_supported_locale(tag)) << tag;
  for (auto tag : {"en", "en-gb", "EN-GB", "zh-hans", "fr-FR", "", "../fr", "pt"})
    EXPECT_FALSE(is_supported_locale(tag)) << tag;
}

// Anything from the first '.' or '@' is cut, and '_' separates like '-'. The first piece must
// match as a whole, so "english" is not "en". For Chinese a written script beats the region, even
// after it: "zh-TW-Hans" gives zh-Hans, "zh_TW" gives zh-Hant, and bare "zh" gives zh-Hans.
TEST(NormalizeLocale, Table) {
  struct Case {
    std::string_view input;
    std::optional<std::string> tag;
  };
  Case const cases[] = {
      {"en_US.UTF-8", "en-GB"}, {"EN", "en-GB"},         {"en-", "en-GB"},        {"tl_PH", "fil"},
      {"Fil", "fil"},           {"de.UTF-8@euro", "de"},  {"de@euro.x", "de"},     {"ja_JP", "ja"},
      {"uk_UA.UTF-8", "uk"},    {"zh_TW", "zh-Hant"},     {"zh-HK", "zh-Hant"},    {"zh_MO", "zh-Hant"},
      {"zh_Hant", "zh-Hant"},   {"zh", "zh-Hans"},        {"zh_CN", "zh-Hans"},    {"zh-SG", "zh-Hans"},
      {"zh-Hans-TW", "zh-Hans"}, {"zh-TW-Hans", "zh-Hans"}, {"pt_BR", std::nullopt}, {"C", std::nullopt},
      {"POSIX", std::nullopt},  {"-de", std::nullopt},    {"", std::nullopt},      {"english", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(normalize_locale(c.input), c.tag) << c.input;
}

// The pieces must already be lower case, as "TW" is not matched. A "hans" piece does not change
// the answer, so this check alone cannot choose the script.
TEST(TraditionalChineseRegion, OnlyTheThreeRegions) {
  EXPECT_TRUE(is_traditional_chinese_region({"zh", "tw"}));
  EXPECT_TRUE(is_traditional_chinese_region({"zh", "hans", "mo"}));
  EXPECT_FALSE(is_traditional_chinese_region({"zh", "cn"}));
  EXPECT_FALSE(is_traditional_chinese_region({"zh", "TW"}));
}

// Clears the locale variables for its lifetime and restores them afterwards, so the settings of
// the machine cannot reach the expectations.
class EnvGuard {
 public:
  EnvGuard() {
    for (auto name : kNames) {
      char const* v = std::getenv(name);
      // The text is copied before unsetenv, since the pointer from getenv may not survive a change
      // to the environment.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
      else unsetenv(kNames[i]);
    }
  }
  // saved_ and the values in the candidate tests are matched to these names by index, so the order
  // must stay the same in all of them.
  static constexpr std::array<char const*, 4> kNames = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  // An empty optional means the variable was absent, which is restored differently from an empty
  // string.
  std::vector<std::optional<std::string>> saved_;
};

// Duplicates keep their first position, across variables too: C, ja_JP, C gives C, ja_JP. They are
// compared as written, so "de" and "de_DE.UTF-8" both stay.
TEST(LocaleCandidates, FromTheFourVariablesInOrder) {
  struct Case {
    char const* language;
    char const* lc_all;
    char const* lc_messages;
    char const* lang;
    std::vector<std::string> candidates;
  };
  Case const cases[] = {
      {"fr:de", nullptr, nullptr, "de_DE.UTF-8", {"fr", "de", "de_DE.UTF-8"}},
      {"::fr::fr", nullptr, nullptr, nullptr, {"fr"}},
      {"", nullptr, nullptr, nullptr, {}},
      {nullptr, "C", "ja_JP", "C", {"C", "ja_JP"}},
      {" fr ", nullptr, nullptr, nullptr, {" fr "}},  // pieces are not trimmed
      {"\xff", nullptr, nullptr, "es", {"es"}},        // not UTF-8: the variable is skipped
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (auto const& c : cases) {
    // One guard per row, so that no value leaks into the next row; a null column leaves its
    // variable unset.
    EnvGuard guard;
    char const* values[] = {c.language, c.lc_all, c.lc_messages, c.lang};
    for (std::size_t i = 0; i < 4; ++i)
      if (values[i]) setenv(EnvGuard::kNames[i], values[i], 1);
    EXPECT_EQ(locale_candidates_from_env(), c.candidates) << (c.language ? c.language : "-");
  }
}

// 127 bytes is the longest piece kept; a longer one is dropped whole, not shortened, and the
// pieces after it still count.
TEST(LocaleCandidates, PieceLengthAndCountLimits) {
  EnvGuard guard;
  std::string const kept(127, 'a');
  std::string const dropped(128, 'b');
  setenv("LANGUAGE", (kept + ":" + dropped + ":x").c_str(), 1);
  EXPECT_EQ(locale_candidates_from_env(), (std::vector<std::string>{kept, "x"}));

  // Twenty distinct pieces across the variables: the first 16 only.
  std::vector<std::string> all;
  for (int i = 0; i < 20; ++i) all.push_back("l" + std::to_string(i));
  auto join = [&](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += (s.empty() ? "" : ":") + all[i];
    return s;
  };
  // Five pieces go into each variable, so the limit of 16 is reached inside LANG, which adds l15
  // alone. This also shows that the other three variables are split at colons like LANGUAGE.
  setenv("LANGUAGE", join(0, 5).c_str(), 1);
  setenv("LC_ALL", join(5, 10).c_str(), 1);
  setenv("LC_MESSAGES", join(10, 15).c_str(), 1);
  setenv("LANG", join(15, 20).c_str(), 1);
  EXPECT_EQ(locale_candidates_from_env(), std::vector<std::string>(all.begin(), all.begin() + 16));
}

}  // namespace
}  // namespace mb
