#include "core/json/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/json/json_writer.h"

namespace mb::json {

namespace {

constexpr std::uint64_t kSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

Error not_integer() { return Error{"canonical signed JSON permits only integer numbers"}; }
Error unsafe_integer() { return Error{"canonical signed JSON integer exceeds JavaScript safe range"}; }

// The code point whose UTF-8 sequence starts at `i`; lenient, as the text is
// already valid UTF-8 wherever it came from the reader.
std::uint32_t decode_at(std::string_view s, std::size_t i) {
  auto const byte = [&](std::size_t k) -> std::uint32_t {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0u;
  };
  auto const lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return lead;
  if (lead < 0xE0) return ((lead & 0x1Fu) << 6) | byte(1);
  if (lead < 0xF0) return ((lead & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
  return ((lead & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
}

// The first UTF-16 code unit of a code point.
std::uint32_t first_unit(std::uint32_t code_point) {
  return code_point < 0x10000 ? code_point : 0xD800 + ((code_point - 0x10000) >> 10);
}

Result<void, Error> append(Value const& value, std::string& out) {
  switch (value.kind()) {
    case Kind::floating: return unexpected(not_integer());
    case Kind::unsigned_integer:
      if (value.u64() > kSafeInteger) return unexpected(unsafe_integer());
      break;
    case Kind::signed_integer:
      if (value.i64() < -static_cast<std::int64_t>(kSafeInteger)) return unexpected(unsafe_integer());
      break;
    case Kind::array:
      return append_compact_items('[', value.array(), ']', out, [&](Value const& item) { return append(item, out); });
    case Kind::object: {
      auto const& object = value.object();
      std::vector<Object::Member const*> members;
      members.reserve(object.size());
      for (auto const& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](auto const* a, auto const* b) { return compare_utf16_keys(a->name, b->name); });
      return append_compact_items('{', members, '}', out, [&](Object::Member const* member) {
        append_escaped(member->name, out);
        out.push_back(':');
        return append(member->value, out);
      });
    }
    case Kind::null:
    case Kind::boolean:
    case Kind::string:
      break;
  }
  append_compact(value, out);  // scalars: the compact writer's text
  return {};
}

}  // namespace

Result<void, Error> append_canonical(Value const& value, std::string& out) { return append(value, out); }

bool compare_utf16_keys(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t const common = std::min(a.size(), b.size());
  while (i < common && a[i] == b[i]) ++i;
  if (i == common) return a.size() < b.size();
  // Back up to the start of the code point in which the two differ; the
  // bytes before it are equal, so it starts at the same place in both.
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  std::uint32_t const ca = decode_at(a, i);
  std::uint32_t const cb = decode_at(b, i);
  // UTF-8 byte order is code point order; UTF-16 differs only where a
  // surrogate (supplementary character) meets U+E000..U+FFFF.
  std::uint32_t const ua = first_unit(ca);
  std::uint32_t const ub = first_unit(cb);
  if (ua != ub) return ua < ub;
  return ca < cb;
}

}  // namespace mb::json
