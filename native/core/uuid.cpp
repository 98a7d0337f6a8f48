/*
 * Creates random version-4 UUIDs and converts between their 16 bytes and text. Parsing picks the
 * form from the text's length, removes any wrapping and then the hyphens, and leaves 32 digits for
 * one shared decoder.
 */
#include "core/uuid.h"

#include "core/hex.h"
#include "core/random.h"

namespace mb {

Result<std::string, OsError> new_uuid_v4() {
  UuidBytes bytes{};
  MB_TRY(fill_random(bytes));
  // The low four bits stay random while the high nibble becomes 4: 0xB7 turns into 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10 and the other six stay random: 0xD5 turns into 0x95.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_to_text(bytes);
}

std::string uuid_to_text(UuidBytes const& bytes) {
  std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

std::optional<ParsedUuid> from_simple(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  auto bytes = parse_hex(digits);
  if (!bytes) return std::nullopt;
  ParsedUuid parsed;
  for (std::size_t i = 0; i < 16; ++i) parsed.bytes[i] = static_cast<std::uint8_t>((*bytes)[i]);
  // The version is reported, not checked, so any value from 0 to 15 parses.
  parsed.version = parsed.bytes[6] >> 4;
  return parsed;
}

std::optional<ParsedUuid> from_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects a hyphen out of place as well as any other character where a hyphen belongs, so
    // exactly 32 characters remain.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return from_simple(digits);
}

}  // namespace

std::optional<ParsedUuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Each form has its own length: two braces make 36 into 38, and the nine-character prefix,
  // matched in lower case only, makes it 45.
  switch (text.size()) {
    case 32:
      return from_simple(text);
    case 36:
      return from_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return from_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      return from_hyphenated(text.substr(kUrn.size()));
    default:
      return std::nullopt;
  }
}

}  // namespace mb
