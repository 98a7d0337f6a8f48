// The interface languages the host knows and how a locale string from the
// environment maps onto one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb {

// True for exactly one of the 11 tags: "en-GB", "fr", "es", "de", "uk",
// "ru", "ja", "fil", "hi", "zh-Hans", "zh-Hant" (case-sensitive).
bool is_supported_locale(std::string_view tag);

// Pieces of LANGUAGE, LC_ALL, LC_MESSAGES and LANG (in that order) split at
// ":": each 1 to 127 bytes, first occurrence only, at most 16. Variables
// that are unset or not UTF-8 are skipped; pieces are not altered.
std::vector<std::string> locale_candidates_from_env();

// "de_DE.UTF-8" -> "de", "zh_TW" -> "zh-Hant", "pt_BR" -> none.
std::optional<std::string> normalize_locale(std::string_view locale);

// True when a subtag (already lower-cased) is "tw", "hk" or "mo".
bool is_traditional_chinese_region(std::vector<std::string_view> const& subtags);

}  // namespace mb
