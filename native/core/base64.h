// Base64 in the standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
// Decoders return the bytes in a std::string, or none for invalid text;
// they never skip whitespace or line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace mb {

// Padded encoding: 4 * ceil(n / 3) characters, no line breaks.
std::string base64_encode(ByteView bytes);
// The same text appended to `out`; it moves only when `out` lacks the room.
void append_base64(ByteView bytes, std::string& out);

// Strict: length a multiple of 4, padding present and only at the end,
// unused low bits of the last data character zero. The accepted text is
// exactly base64_encode of the result.
std::optional<std::string> base64_decode(std::string_view text);

// As base64_decode, but the final "=" padding may also be left out
// (all of it: "QQ" and "QQ==" decode, "QQ=" does not). Unused bits must
// still be zero.
std::optional<std::string> base64_decode_padding_optional(std::string_view text);

}  // namespace mb
