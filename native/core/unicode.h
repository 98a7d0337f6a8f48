// Unicode helpers through ICU: UTF-8 validation, NFC, full lower-casing,
// letters and digits.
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

// A letter or a digit in the Unicode sense: the Alphabetic property (every
// letter, and the vowel signs that spell words in scripts such as
// Devanagari or Thai) or a number (general categories Nd, Nl, No).
bool is_letter_or_digit(char32_t c);

// Valid UTF-8 whose every character is a letter or digit or one of `marks`
// (ASCII); the empty text passes.
bool is_letters_digits_or(std::string_view text, std::string_view marks);

}  // namespace mb
