// Whole-document JSON reading into a Value.
//
// The reader is strict RFC 8259: whitespace is only space, tab, LF and CR;
// strings must be valid UTF-8; an escaped surrogate without its partner
// reads as U+FFFD, so read strings are always UTF-8; nesting is limited
// (see kDefaultDepthLimit). It never recurses on the input's depth.
//
// Messages (each followed by " at line L column C"):
//   "EOF while parsing a value" / "a string" / "a list" / "an object",
//   "expected value", "expected ident", "expected `:`", "expected `,` or `}`",
//   "expected `,` or `]`", "key must be a string", "trailing comma",
//   "trailing characters", "invalid escape", "invalid number",
//   "number out of range", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "recursion limit exceeded".
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "core/json/json_error.h"
#include "core/json/json_value.h"
#include "core/result.h"

namespace mb::json {

// The nesting level at which an array or object fails: with 128, 127 levels
// pass and the 128th gives "recursion limit exceeded".
inline constexpr std::size_t kDefaultDepthLimit = 128;
// No limit: for skipping and raw spans, which never recurse. Values are never
// built deeper than kDefaultDepthLimit, whatever the cursor's limit.
inline constexpr std::size_t kNoDepthLimit = std::numeric_limits<std::size_t>::max();

// One JSON value surrounded by optional whitespace; anything else after it
// is "trailing characters".
Result<Value, ReadError> parse(std::string_view text, std::size_t depth_limit = kDefaultDepthLimit);

}  // namespace mb::json
