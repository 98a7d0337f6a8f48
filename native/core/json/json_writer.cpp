// Escaping, numbers, and the compact and pretty text of a Value.
#include "core/json/json_writer.h"

#include <array>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mb::json {

namespace {

// 0: written as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

void indent(std::size_t level, std::string& out) { out.append(level * 2, ' '); }

// Index of the first byte at or after `pos` that needs an escape; text.size() when none does.
std::size_t next_escape(std::string_view text, std::size_t pos) {
  char const* data = text.data();
  std::size_t const size = text.size();
#if defined(__SSE2__)
  __m128i const quote = _mm_set1_epi8('"');
  __m128i const backslash = _mm_set1_epi8('\\');
  __m128i const last_control = _mm_set1_epi8(0x1F);
  while (pos + 16 <= size) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + pos));
    // Unsigned: a byte is a control when max(byte, 0x1F) is 0x1F.
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, last_control), last_control);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size && kEscapes[static_cast<unsigned char>(data[pos])] == 0) ++pos;
  return pos;
}

}  // namespace

void append_escaped(std::string_view text, std::string& out) {
  // Room for the closing punctuation that usually follows: an exact fit would
  // make the next push_back copy a long text once more.
  out.reserve(out.size() + text.size() + 2 + 16);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
    char const escape = kEscapes[static_cast<unsigned char>(text[i])];
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(escape);
    if (escape == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      auto const c = static_cast<unsigned char>(text[i]);
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_double(double number, std::string& out) {
  if (number != number || number - number != 0) {  // NaN or infinite: JSON has no such number
    out += "null";
    return;
  }
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  (void)ec;  // the buffer fits every shortest form
  std::string_view const written(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t const exponent = written.find('e');
  if (exponent == std::string_view::npos) {
    out += written;
    // Keeps the number a float when it is read back.
    if (written.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out.append(buffer, exponent + 1);
  std::size_t digits = exponent + 1;
  if (written[digits] == '+') ++digits;  // "1e+20" -> "1e20"
  out.append(buffer + digits, written.size() - digits);
}

void append_compact(Value const& value, std::string& out) {
  switch (value.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += value.boolean() ? "true" : "false"; return;
    case Kind::unsigned_integer: {
      char buffer[24];
      auto end = std::to_chars(buffer, buffer + sizeof buffer, value.u64()).ptr;
      out.append(buffer, end);
      return;
    }
    case Kind::signed_integer: {
      char buffer[24];
      auto end = std::to_chars(buffer, buffer + sizeof buffer, value.i64()).ptr;
      out.append(buffer, end);
      return;
    }
    case Kind::floating: append_double(value.floating(), out); return;
    case Kind::string: append_escaped(value.string(), out); return;
    // The compact writer refuses nothing.
    case Kind::array: {
      auto const item = [&](Value const& v) -> Result<void, Error> {
        append_compact(v, out);
        return {};
      };
      (void)append_compact_items('[', value.array(), ']', out, item);
      return;
    }
    case Kind::object: {
      auto const member = [&](Member const& m) -> Result<void, Error> {
        append_escaped(m.name, out);
        out.push_back(':');
        append_compact(m.value, out);
        return {};
      };
      (void)append_compact_items('{', value.object(), '}', out, member);
      return;
    }
  }
}

std::string to_compact(Value const& value) {
  std::string out;
  append_compact(value, out);
  return out;
}

void append_pretty(Value const& value, std::string& out, std::size_t level) {
  if (value.kind() == Kind::array && !value.array().empty()) {
    out.push_back('[');
    bool first = true;
    for (auto const& item : value.array()) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(level + 1, out);
      append_pretty(item, out, level + 1);
    }
    out.push_back('\n');
    indent(level, out);
    out.push_back(']');
    return;
  }
  if (value.kind() == Kind::object && !value.object().empty()) {
    out.push_back('{');
    bool first = true;
    for (auto const& [name, member] : value.object()) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(level + 1, out);
      append_escaped(name, out);
      out += ": ";
      append_pretty(member, out, level + 1);
    }
    out.push_back('\n');
    indent(level, out);
    out.push_back('}');
    return;
  }
  append_compact(value, out);  // scalars and empty containers read the same
}

std::string to_pretty_document(Value const& value) {
  std::string out;
  append_pretty(value, out);
  out.push_back('\n');
  return out;
}

}  // namespace mb::json
