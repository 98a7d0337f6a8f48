// UUIDs: fresh random version-4 text, and parsing of the standard forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/os_error.h"
#include "core/result.h"

namespace mb {

using UuidBytes = std::array<std::uint8_t, 16>;

// A random version-4 (variant RFC 4122) UUID as 36 lower-case hyphenated
// characters, e.g. "1b4e28ba-2fa1-4d2b-883f-0016d3cca427". Fails only
// when the kernel gives no random bytes.
Result<std::string, OsError> new_uuid_v4();

// 36-character lower-case hyphenated text of 16 bytes.
std::string uuid_to_text(UuidBytes const& bytes);

struct ParsedUuid {
  UuidBytes bytes{};
  int version = 0;  // the high nibble of byte 6
};

// Accepts, with hexadecimal digits of either case: 32 digits
// ("simple"), 8-4-4-4-12 with hyphens, that form in braces, or that form
// after "urn:uuid:". Anything else gives none.
std::optional<ParsedUuid> parse_uuid(std::string_view text);

}  // namespace mb
