/*
 * Validates, normalises, lower-cases and classifies UTF-8 text with ICU. Normalising and
 * lower-casing share one path: validate, convert to ICU's UTF-16 string, transform, convert back.
 * The validity and character tests decode the bytes in place instead. ICU's lengths are int32_t,
 * so text longer than INT32_MAX bytes is refused.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace mb {

bool is_valid_utf8(std::string_view text) {
  auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
  int32_t const length = static_cast<int32_t>(text.size());
  // Until this check passes, length may hold a truncated value, so nothing may use it earlier.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c negative when it is ill-formed, including when
    // the text ends inside it.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

namespace {

std::optional<icu::UnicodeString> to_unicode(std::string_view text) {
  // Validation must come first: fromUTF8 replaces bad bytes with U+FFFD instead of reporting them.
  // It also ensures that the size fits the cast below.
  if (!is_valid_utf8(text)) return std::nullopt;
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(icu::UnicodeString const& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU owns the shared instance, so callers must not delete it. Null means ICU could not provide
// it.
icu::Normalizer2 const* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Normalizer2 const* normalizer = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? normalizer : nullptr;
}

}  // namespace

std::optional<std::string> to_nfc(std::string_view text) {
  auto unicode = to_unicode(text);
  auto const* normalizer = nfc();
  if (!unicode || !normalizer) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalized = normalizer->normalize(*unicode, status);
  if (U_FAILURE(status)) return std::nullopt;
  return to_utf8(normalized);
}

bool is_nfc(std::string_view text) {
  auto normalized = to_nfc(text);
  return normalized && *normalized == text;
}

std::optional<std::string> to_lower_full(std::string_view text) {
  auto unicode = to_unicode(text);
  if (!unicode) return std::nullopt;
  // The root locale: no Turkish or Lithuanian tailoring, final sigma kept.
  unicode->toLower(icu::Locale::getRoot());
  return to_utf8(*unicode);
}

bool is_letter_or_digit(char32_t c) {
  auto const code = static_cast<UChar32>(c);
  // The number mask admits what the Alphabetic property lacks, such as "5" or "½".
  return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(code) & U_GC_N_MASK) != 0;
}

bool is_letters_digits_or(std::string_view text, std::string_view marks) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
  int32_t const length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    if (c < 0x80) {
      // ASCII, the common case, without a property lookup.
      bool const alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // Marks are looked up only for ASCII characters, where the cast to char is exact; a
      // non-ASCII mark would never match.
      if (!alnum && marks.find(static_cast<char>(c)) == std::string_view::npos) return false;
    } else if (!is_letter_or_digit(static_cast<char32_t>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace mb
