/*
 * Maps the locale strings of the environment onto the supported tags. locale_candidates_from_env
 * collects raw strings in order of preference, and normalize_locale turns one such string into a
 * supported tag or none; neither calls the other, so candidates come back unnormalised.
 */
#include "localization/locale.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/text_parts.h"
#include "core/unicode.h"

namespace mb {

namespace {

constexpr std::array<std::string_view, 11> kSupported = {"en-GB", "fr", "es",  "de",      "uk",     "ru",
                                                         "ja",    "fil", "hi", "zh-Hans", "zh-Hant"};
constexpr std::size_t kMaxCandidates = 16;
constexpr std::size_t kMaxCandidateBytes = 127;

}  // namespace

bool is_supported_locale(std::string_view tag) {
  return std::find(kSupported.begin(), kSupported.end(), tag) != kSupported.end();
}

std::vector<std::string> locale_candidates_from_env() {
  std::vector<std::string> candidates;
  for (char const* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    char const* raw = std::getenv(name);
    if (raw == nullptr || !is_valid_utf8(raw)) continue;
    for (auto const piece : TextParts(raw, ':')) {
      // With LANGUAGE "de:fr" and LANG "de" the result is "de", "fr": the earlier place wins.
      if (!piece.empty() && piece.size() <= kMaxCandidateBytes &&
          std::find(candidates.begin(), candidates.end(), piece) == candidates.end())
        candidates.emplace_back(piece);
    }
  }
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);
  return candidates;
}

bool is_traditional_chinese_region(std::vector<std::string_view> const& subtags) {
  return std::any_of(subtags.begin(), subtags.end(),
                     [](std::string_view s) { return s == "tw" || s == "hk" || s == "mo"; });
}

std::optional<std::string> normalize_locale(std::string_view locale) {
  // Cuts off the encoding and modifier. Without either, the search gives npos, which min turns
  // into the full length.
  std::string tag(locale.substr(0, std::min(locale.find_first_of("@."), locale.size())));
  for (char& c : tag) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // These are views into tag, which must not change from here on. Even an empty string yields one
  // empty piece, so front() is valid and the result is none.
  std::vector<std::string_view> subtags;
  std::string_view rest = tag;
  for (;;) {
    std::size_t dash = rest.find('-');
    subtags.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }

  std::string_view primary = subtags.front();
  if (primary == "en") return "en-GB";
  for (std::string_view same : {"fr", "es", "de", "uk", "ru", "ja", "hi"}) {
    if (primary == same) return std::string(same);
  }
  if (primary == "tl" || primary == "fil") return "fil";
  if (primary != "zh") return std::nullopt;
  auto has = [&](std::string_view s) { return std::find(subtags.begin(), subtags.end(), s) != subtags.end(); };
  // A script subtag says more than a region.
  if (has("hans")) return "zh-Hans";
  // The script is tested first, so "zh_Hans_TW" gives "zh-Hans" while "zh_HK" arrives here and
  // gives "zh-Hant".
  if (has("hant") || is_traditional_chinese_region(subtags)) return "zh-Hant";
  return "zh-Hans";
}

}  // namespace mb
