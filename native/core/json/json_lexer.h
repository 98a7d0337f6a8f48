// Internal to the JSON reader (core/json): the token scanners that the
// cursor and the tree builder share. Positions are byte offsets into `text`.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/json/json_error.h"
#include "core/result.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mb::json::lexer {

inline constexpr char kEofValue[] = "EOF while parsing a value";
inline constexpr char kEofString[] = "EOF while parsing a string";
inline constexpr char kEofList[] = "EOF while parsing a list";
inline constexpr char kEofObject[] = "EOF while parsing an object";
inline constexpr char kExpectedValue[] = "expected value";
inline constexpr char kExpectedIdent[] = "expected ident";
inline constexpr char kExpectedColon[] = "expected `:`";
inline constexpr char kExpectedObjectEnd[] = "expected `,` or `}`";
inline constexpr char kExpectedListEnd[] = "expected `,` or `]`";
inline constexpr char kKeyMustBeString[] = "key must be a string";
inline constexpr char kTrailingComma[] = "trailing comma";
inline constexpr char kTrailingCharacters[] = "trailing characters";
inline constexpr char kInvalidEscape[] = "invalid escape";
inline constexpr char kInvalidNumber[] = "invalid number";
inline constexpr char kNumberOutOfRange[] = "number out of range";
inline constexpr char kInvalidCodePoint[] = "invalid unicode code point";
inline constexpr char kControlCharacter[] = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr char kRecursionLimit[] = "recursion limit exceeded";

// The error after `consumed` bytes of `text`; line and column come from them.
ReadError error_at(std::string_view text, std::size_t consumed, std::string message);

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// The next value's first byte, after whitespace (left at `pos`); EOF is the reader's error.
inline Result<char, ReadError> peek_value(std::string_view text, std::size_t& pos) {
  pos = skip_space(text, pos);
  if (pos >= text.size()) return unexpected(error_at(text, text.size(), kEofValue));
  return text[pos];
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index of the first byte at or after `pos` that is '"', '\\', below 0x20 or
// above 0x7F; text.size() when there is none.
inline std::size_t find_string_special(std::string_view text, std::size_t pos) {
  char const* data = text.data();
  std::size_t const size = text.size();
#if defined(__SSE2__)
  __m128i const quote = _mm_set1_epi8('"');
  __m128i const backslash = _mm_set1_epi8('\\');
  __m128i const space = _mm_set1_epi8(0x20);
  while (pos + 16 <= size) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + pos));
    // Signed compare: bytes above 0x7F are negative, so they count as "below 0x20" too.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                               _mm_cmplt_epi8(chunk, space));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size) {
    auto c = static_cast<unsigned char>(data[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return pos;
    ++pos;
  }
  return size;
}

// Length of the valid UTF-8 sequence at `pos` (its lead byte is above 0x7F),
// 0 when it is invalid, or SIZE_MAX when the text ends inside it.
inline std::size_t utf8_sequence(std::string_view text, std::size_t pos) {
  auto const at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = at(0);
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  std::size_t available = text.size() - pos;
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= available) return static_cast<std::size_t>(-1);
    unsigned char c = at(i);
    unsigned char lo = i == 1 ? low : 0x80;
    unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
  }
  return length;
}

inline void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Reads a string token; `pos` is at its opening quote and ends after the
// closing one. With Copy, returns the unescaped text: a view of `text` when
// the token holds no escape, else of `scratch`. Without Copy, only checks.
template <bool Copy>
Result<std::string_view, ReadError> scan_string(std::string_view text, std::size_t& pos, std::string& scratch);

struct Number {
  enum class Class : std::uint8_t { unsigned_integer, signed_integer, floating } type = Class::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// The common number tokens, read in one pass: an integer that fits 64 bits,
// or a decimal whose digits make an integer up to 2^53 and whose
// scale is within 10^-22..10^22. Both factors are then exact doubles, and one
// multiplication or division rounds correctly. False, with `pos` unchanged,
// for anything else (errors included), which scan_number then reads.
inline bool scan_common_number(std::string_view text, std::size_t& pos, Number& number) {
  static_assert(FLT_EVAL_METHOD == 0, "doubles must be computed in double precision");
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int kLargestPower = 22;
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  constexpr std::size_t kMostDigits = 19;  // any 19 digits fit 64 bits
  char const* p = text.data() + pos;
  char const* const end = text.data() + text.size();
  bool const negative = *p == '-';
  if (negative) ++p;
  char const* const first = p;
  std::uint64_t mantissa = 0;  // wraps when there are too many digits, which then fail below
  for (; p < end && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
  std::size_t digits = static_cast<std::size_t>(p - first);
  if (digits == 0 || (digits > 1 && *first == '0')) return false;
  bool integer = true;
  long exponent = 0;
  if (p < end && *p == '.') {
    integer = false;
    char const* const fraction = ++p;
    for (; p < end && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    auto const fraction_digits = static_cast<std::size_t>(p - fraction);
    if (fraction_digits == 0 || fraction_digits > kMostDigits) return false;
    digits += fraction_digits;
    exponent = -static_cast<long>(fraction_digits);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    bool const negative_exponent = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    char const* const exponent_first = p;
    long written = 0;
    for (; p < end && is_digit(*p) && p - exponent_first < 4; ++p) written = written * 10 + (*p - '0');
    if (p == exponent_first || (p < end && is_digit(*p))) return false;
    exponent += negative_exponent ? -written : written;
  }
  if (integer) {
    if (digits > kMostDigits) {
      // Twenty digits may still fit 64 bits, and then the wrapped sum above is exact.
      constexpr std::string_view kLargest = "18446744073709551615";
      if (negative || digits > kLargest.size() || std::string_view(first, digits) > kLargest) return false;
    }
    constexpr std::uint64_t kLargestMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      number.type = Number::Class::unsigned_integer;
      number.u = mantissa;
    } else if (mantissa == 0) {  // "-0" is not an integer of either class
      number.type = Number::Class::floating;
      number.d = -0.0;
    } else if (mantissa <= kLargestMagnitude) {
      number.type = Number::Class::signed_integer;
      number.i = mantissa == kLargestMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(mantissa);
    } else {
      return false;
    }
  } else {
    if (digits > kMostDigits || mantissa > kExactLimit) return false;
    if (exponent < -kLargestPower || exponent > kLargestPower) return false;
    double const magnitude = exponent < 0 ? static_cast<double>(mantissa) / kPowersOfTen[-exponent]
                                          : static_cast<double>(mantissa) * kPowersOfTen[exponent];
    number.type = Number::Class::floating;
    number.d = negative ? -magnitude : magnitude;
  }
  pos = static_cast<std::size_t>(p - text.data());
  return true;
}

// Reads a number token (`pos` at '-' or a digit) and classifies it exactly.
Result<Number, ReadError> scan_number(std::string_view text, std::size_t& pos);
// The same, for a token that scan_common_number has turned down.
Result<Number, ReadError> scan_uncommon_number(std::string_view text, std::size_t& pos);
// The syntax of a number token only (no range check), for skipping.
Result<void, ReadError> skip_number(std::string_view text, std::size_t& pos);
// Reads the literal `word` ("null", "true", "false") at `pos`.
Result<void, ReadError> scan_literal(std::string_view text, std::size_t& pos, std::string_view word);

// How a found value is named in "invalid type" messages.
std::string describe_number(Number const& number);
std::string describe_string(std::string_view text);

}  // namespace mb::json::lexer
