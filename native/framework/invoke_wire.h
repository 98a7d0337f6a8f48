// The invoke() channel's wire form. A text travels as one string, or, when
// large, as an array of string pieces: WebKit moves many small strings between
// the processes far faster than one large one. The call such a text carries:
// wire/invoke_message.h.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/gobject_ptr.h"

namespace mb::fw {

// Texts longer than this go as pieces of at most this size (UTF-16 units from
// the page, bytes from here).
inline constexpr std::size_t kInvokePiece = 64 * 1024;

// Splits UTF-8 text into pieces of at most `max` bytes (max >= 4) without
// cutting a character; a run of stray continuation bytes may be cut.
std::vector<std::string_view> split_utf8_pieces(std::string_view text, std::size_t max);

// The UTF-8 text of a message that is a string or an array of strings; none
// for any other value. Main thread.
std::optional<std::string> read_invoke_text(JSCValue* value);

// The reply value for a status character ("o" or "e") and its body: one
// string "<status><body>", or, for a large body, the array [status, pieces...].
// Main thread.
GPtr<JSCValue> make_invoke_reply(JSCContext* js, char status, std::string body);

}  // namespace mb::fw
