/*
 * Turns the bytes of one JSON token at an offset into a string view, a number or a checked
 * literal, and names found values for error messages. The scanners carry only byte offsets; when
 * one fails, error_at recounts lines from the start of the text, so successful reads pay nothing
 * for positions. Strings are scanned in runs between special bytes and copied to scratch from the
 * first escape on. Numbers try the one-pass reader first, then a full syntax check followed by
 * integer classification or from_chars. Scanners that take `pos` by reference expect it on the
 * token's first byte and move it past the token on success.
 */
#include "core/json/json_lexer.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "core/hex.h"
#include "core/json/json_writer.h"

namespace mb::json {

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace lexer {

ReadError error_at(std::string_view text, std::size_t consumed, std::string message) {
  // The clamp keeps memchr inside the text and the column within the last line.
  if (consumed > text.size()) consumed = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  char const* data = text.data();
  for (std::size_t i = 0; i < consumed;) {
    auto const* nl = static_cast<char const*>(std::memchr(data + i, '\n', consumed - i));
    if (nl == nullptr) break;
    ++line;
    i = static_cast<std::size_t>(nl - data) + 1;
    line_start = i;
  }
  return ReadError{std::move(message), line, consumed - line_start};
}

namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Four hex digits at `p`.
Result<std::uint32_t, ReadError> hex_escape(std::string_view text, std::size_t& p) {
  // The end of the text wins over a bad digit: with fewer than four bytes left, the bytes present
  // are not looked at.
  if (text.size() - p < 4) return unexpected(error_at(text, text.size(), kEofString));
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // `p` moves before the check, so the reported column includes the offending byte.
    int digit = hex_digit_value(text[p++]);
    if (digit < 0) return unexpected(error_at(text, p, kInvalidEscape));
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// After "\u": one code point, joining a surrogate pair. A lone surrogate is
// valid JSON text (agents write them for undecodable file names and cut
// strings) but no Unicode scalar: it reads as U+FFFD, so decoded text is
// always UTF-8. An escape after a lone leading surrogate is left to be read
// on its own.
Result<std::uint32_t, ReadError> unicode_escape(std::string_view text, std::size_t& p) {
  auto first = hex_escape(text, p);
  if (!first) return unexpected(std::move(first).error());
  std::uint32_t n = *first;
  // A trailing surrogate with no leading one before it cannot start a pair.
  if (n >= 0xDC00 && n <= 0xDFFF) return kReplacementCharacter;
  if (n < 0xD800 || n > 0xDBFF) return n;
  // Six bytes are a whole second escape, so the hex_escape below cannot run out of text. A shorter
  // one is left for scan_string, which then reports the end of the text.
  if (text.size() - p < 6 || text[p] != '\\' || text[p + 1] != 'u') return kReplacementCharacter;
  std::size_t after = p + 2;
  auto second = hex_escape(text, after);
  if (!second) return unexpected(std::move(second).error());
  std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return kReplacementCharacter;
  p = after;
  // Each half gives ten bits above 0x10000. For D83D and DE00: 0x3D shifted left by 10 is 0xF400,
  // with 0x200 it is 0xF600, and adding 0x10000 gives U+1F600.
  return (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
}

}  // namespace

// Each turn jumps to the next byte that needs a decision: the closing quote, an escape, a control
// byte or a non-ASCII lead byte. `pos` changes only at the closing quote, so a failed scan leaves
// it at the opening one. A result held in scratch lasts until scratch is next changed; without
// Copy the returned view is empty.
template <bool Copy>
Result<std::string_view, ReadError> scan_string(std::string_view text, std::size_t& pos, std::string& scratch) {
  std::size_t p = pos + 1;
  std::size_t chunk = p;  // start of the raw text not yet copied
  [[maybe_unused]] bool copied = false;
  for (;;) {
    p = find_string_special(text, p);
    if (p >= text.size()) return unexpected(error_at(text, text.size(), kEofString));
    auto c = static_cast<unsigned char>(text[p]);
    if (c == '"') {
      std::string_view result;
      if constexpr (Copy) {
        // After an escape, scratch holds everything before `chunk`, so only the tail is missing.
        if (copied) {
          scratch.append(text.data() + chunk, p - chunk);
          result = scratch;
        } else {
          result = text.substr(chunk, p - chunk);
        }
      }
      pos = p + 1;
      return result;
    }
    if (c == '\\') {
      if constexpr (Copy) {
        // Clearing waits for the first escape, which drops what an earlier token left there; later
        // escapes in this token append.
        if (!copied) {
          scratch.clear();
          copied = true;
        }
        scratch.append(text.data() + chunk, p - chunk);
      }
      if (++p >= text.size()) return unexpected(error_at(text, text.size(), kEofString));
      char escape = text[p++];
      char plain = 0;
      switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto code_point = unicode_escape(text, p);
          if (!code_point) return unexpected(std::move(code_point).error());
          if constexpr (Copy) append_utf8(*code_point, scratch);
          break;
        }
        default:
          return unexpected(error_at(text, p, kInvalidEscape));
      }
      if constexpr (Copy) {
        if (plain != 0) scratch.push_back(plain);
      }
      // Raw text resumes after the escape. For "ab\ncd" scratch gets "ab", then the newline, and
      // "cd" at the closing quote.
      chunk = p;
      continue;
    }
    if (c < 0x20) return unexpected(error_at(text, p + 1, kControlCharacter));
    // Only bytes above 0x7F get here. A valid sequence is stepped over without moving `chunk`, so
    // it is copied together with the text around it.
    std::size_t length = utf8_sequence(text, p);
    if (length == static_cast<std::size_t>(-1)) return unexpected(error_at(text, text.size(), kEofString));
    if (length == 0) return unexpected(error_at(text, p + 1, kInvalidCodePoint));
    p += length;
  }
}

// The template's body is in this source file, so both forms are instantiated here for callers that
// see only the declaration.
template Result<std::string_view, ReadError> scan_string<true>(std::string_view, std::size_t&, std::string&);
template Result<std::string_view, ReadError> scan_string<false>(std::string_view, std::size_t&, std::string&);

namespace {

// `mantissa` holds the integer digits alone, and counts only when they were read with Value set
// and `overflow` is false.
struct NumberSyntax {
  std::size_t end = 0;
  bool negative = false;
  bool fraction_or_exponent = false;
  bool overflow = false;  // integer digits beyond 64 bits
  std::uint64_t mantissa = 0;
};

// Checks the JSON number grammar and stops at the first byte that cannot continue it; what follows
// is the caller's concern. `pos` must be inside the text. Without Value the digits are only
// stepped over, so `overflow` stays false.
template <bool Value>
Result<NumberSyntax, ReadError> number_syntax(std::string_view text, std::size_t pos) {
  NumberSyntax syntax;
  std::size_t p = pos;
  std::size_t const size = text.size();
  if (text[p] == '-') {
    syntax.negative = true;
    if (++p >= size) return unexpected(error_at(text, size, kEofValue));
  }
  char c = text[p];
  if (c == '0') {
    ++p;
    // A leading zero must stand alone: "01" fails at its second digit.
    if (p < size && is_digit(text[p])) return unexpected(error_at(text, p + 1, kInvalidNumber));
  } else if (is_digit(c)) {
    std::uint64_t mantissa = 0;
    while (p < size && is_digit(text[p])) {
      if constexpr (Value) {
        auto digit = static_cast<std::uint64_t>(text[p] - '0');
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far,
        // a 5 reaches exactly the 64-bit maximum and passes, while a 6 sets the flag. Later digits
        // may still be added, so the mantissa means nothing after that.
        if (mantissa > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          syntax.overflow = true;
        } else {
          mantissa = mantissa * 10 + digit;
        }
      }
      ++p;
    }
    syntax.mantissa = mantissa;
  } else {
    return unexpected(error_at(text, p + 1, kInvalidNumber));
  }
  if (p < size && text[p] == '.') {
    syntax.fraction_or_exponent = true;
    // A point or exponent at the end of the text is an EOF error; one followed by a non-digit is
    // an invalid number.
    if (++p >= size) return unexpected(error_at(text, size, kEofValue));
    if (!is_digit(text[p])) return unexpected(error_at(text, p + 1, kInvalidNumber));
    while (p < size && is_digit(text[p])) ++p;
  }
  if (p < size && (text[p] == 'e' || text[p] == 'E')) {
    syntax.fraction_or_exponent = true;
    ++p;
    if (p < size && (text[p] == '+' || text[p] == '-')) ++p;
    if (p >= size) return unexpected(error_at(text, size, kEofValue));
    if (!is_digit(text[p])) return unexpected(error_at(text, p + 1, kInvalidNumber));
    while (p < size && is_digit(text[p])) ++p;
  }
  syntax.end = p;
  return syntax;
}

// Whether a token that from_chars found out of range is too large (rather
// than too small, which reads as zero).
bool magnitude_overflows(std::string_view token) {
  // The sign of the decimal exponent is enough, because the token is already known to be out of
  // range. "123e400" gives 3 + 400, too large; "0.001e-400" gives -2 - 400, too small.
  std::size_t p = token[0] == '-' ? 1 : 0;
  long long scale = 0;  // decimal exponent of the first significant digit
  bool significant = false;
  for (; p < token.size() && is_digit(token[p]); ++p) {
    if (token[p] != '0') significant = true;
    if (significant) ++scale;
  }
  if (p < token.size() && token[p] == '.') {
    for (++p; p < token.size() && is_digit(token[p]); ++p) {
      // Once a significant digit was seen, fraction digits no longer move the scale.
      if (significant) continue;
      if (token[p] != '0') {
        significant = true;
        break;
      }
      --scale;
    }
    while (p < token.size() && is_digit(token[p])) ++p;
  }
  long long exponent = 0;
  if (p < token.size() && (token[p] == 'e' || token[p] == 'E')) {
    ++p;
    bool negative = false;
    if (token[p] == '+' || token[p] == '-') negative = token[p++] == '-';
    for (; p < token.size(); ++p) {
      // Digits past this bound are ignored, so a very long exponent stays huge without
      // overflowing.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[p] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return scale + exponent > 0;
}

}  // namespace

Result<Number, ReadError> scan_number(std::string_view text, std::size_t& pos) {
  // A refusal leaves `pos` in place, so the full reader starts at the same byte.
  if (Number common; scan_common_number(text, pos, common)) return common;
  return scan_uncommon_number(text, pos);
}

Result<Number, ReadError> scan_uncommon_number(std::string_view text, std::size_t& pos) {
  auto syntax = number_syntax<true>(text, pos);
  if (!syntax) return unexpected(std::move(syntax).error());
  // Floating is the fallback class: integers outside the 64-bit ranges, such as
  // 18446744073709551616, end up as doubles.
  Number number{Number::Class::floating};
  std::size_t const start = pos;
  // Set before the conversion, so `pos` is already past the token when the number proves out of
  // range; a syntax error leaves it unmoved.
  pos = syntax->end;
  if (!syntax->fraction_or_exponent && !syntax->overflow) {
    std::uint64_t const mantissa = syntax->mantissa;
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!syntax->negative) {
      number.type = Number::Class::unsigned_integer;
      number.u = mantissa;
      return number;
    }
    if (mantissa == 0) {  // "-0" is not an integer of either class
      number.d = -0.0;
      return number;
    }
    if (mantissa <= kMinMagnitude) {
      number.type = Number::Class::signed_integer;
      // 2^63 has no positive std::int64_t to negate, so the minimum is given directly.
      number.i = mantissa == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mantissa);
      return number;
    }
  }
  char const* first = text.data() + start;
  char const* last = text.data() + pos;
  auto [end, ec] = std::from_chars(first, last, number.d);
  // from_chars leaves number.d untouched in this case, so the result is chosen here: "1e400" is an
  // error and "-1e-400" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    std::string_view token(first, static_cast<std::size_t>(last - first));
    if (magnitude_overflows(token)) return unexpected(error_at(text, pos, kNumberOutOfRange));
    number.d = syntax->negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != last) {
    return unexpected(error_at(text, pos, kInvalidNumber));
  }
  return number;
}

// Accepts "1e400", which scan_number rejects as out of range.
Result<void, ReadError> skip_number(std::string_view text, std::size_t& pos) {
  auto syntax = number_syntax<false>(text, pos);
  if (!syntax) return unexpected(std::move(syntax).error());
  pos = syntax->end;
  return {};
}

Result<void, ReadError> scan_literal(std::string_view text, std::size_t& pos, std::string_view word) {
  // Starts at 1 because the caller picked `word` by its first byte. "nul" is an EOF error and
  // "nulx" fails at the x; in "nullx" the word is accepted and the x is left to the caller.
  for (std::size_t i = 1; i < word.size(); ++i) {
    std::size_t p = pos + i;
    if (p >= text.size()) return unexpected(error_at(text, text.size(), kEofValue));
    if (text[p] != word[i]) return unexpected(error_at(text, p + 1, kExpectedIdent));
  }
  pos += word.size();
  return {};
}

std::string describe_number(Number const& number) {
  switch (number.type) {
    case Number::Class::unsigned_integer: return "integer `" + std::to_string(number.u) + "`";
    case Number::Class::signed_integer: return "integer `" + std::to_string(number.i) + "`";
    case Number::Class::floating: break;
  }
  std::string text = "floating point `";
  append_double(number.d, text);
  text += '`';
  return text;
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace lexer
}  // namespace mb::json
