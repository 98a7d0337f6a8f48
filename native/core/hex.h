// Hexadecimal text of bytes: two lower-case digits per byte, high nibble first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace mb {

// The value of one hexadecimal digit (either case), or -1 for another character.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "00ff10" for {0x00, 0xff, 0x10}.
std::string hex_lower(ByteView bytes);

// Exactly 2n hexadecimal digits (either case) -> n bytes; anything else
// (odd length, another character) gives none.
std::optional<std::string> parse_hex(std::string_view text);

// True when the text is exactly `digits` characters of 0-9 and a-f
// (upper case refused): the form of every stored digest.
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace mb
