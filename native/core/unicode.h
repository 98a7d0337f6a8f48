// Unicode helpers through ICU: UTF-8 validation, NFC, full lower-casing.
// Functions taking text that is not valid UTF-8 give none / false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mb {

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// True when the text is valid UTF-8 and unchanged by NFC normalisation.
bool is_nfc(std::string_view text);

// The NFC normalisation of valid UTF-8 text.
std::optional<std::string> to_nfc(std::string_view text);

// Full Unicode lower-casing in the root locale ("ẞ" -> "ß", "İ" -> "i̇",
// a final capital sigma -> "ς"), as a case-insensitive comparison key.
std::optional<std::string> to_lower_full(std::string_view text);

}  // namespace mb
