/*
 * Splits a page's message into a command and its arguments, and words the refusal of command names
 * that hold control characters. Parsing and the name check are separate calls: a parsed name may
 * still hold control characters.
 */
#include "framework/wire/invoke_message.h"

#include <cstddef>
#include <utility>

#include "core/json/json_reader.h"

namespace mb::fw {
namespace {

// The code point of the control character at `at`, and its length in bytes;
// none when another character starts there.
std::optional<std::pair<unsigned, std::size_t>> control_at(std::string_view text, std::size_t at) {
  // Unsigned, so that bytes from 0x80 up don't compare as negative and pass for controls.
  auto const c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return std::pair{unsigned{c}, std::size_t{1}};
  // U+0080 to U+009F take two bytes in UTF-8, 0xC2 and then the code point's own value.
  if (c == 0xC2 && at + 1 < text.size()) {
    auto const next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return std::pair{unsigned{next}, std::size_t{2}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<InvokeMessage> parse_invoke_message(std::string text, std::string_view token) {
  auto const first = text.find('\n');
  // The token is compared before any JSON is parsed. For token `tok`, the text `tok`, line feed,
  // `"greet"`, line feed, `{}` gives first = 3 and second = 11, so the name is the 7 bytes from 4.
  if (first == std::string::npos || std::string_view(text).substr(0, first) != token) return std::nullopt;
  auto const second = text.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto name = json::parse(std::string_view(text).substr(first + 1, second - first - 1));
  if (!name || !name->as_string()) return std::nullopt;
  InvokeMessage message{std::string(name->string()), {}};
  // The arguments keep the message's buffer: a move within it, no new copy.
  text.erase(0, second + 1);
  // The argument text is not parsed here, so it may be empty or malformed.
  message.args_json = std::move(text);
  return message;
}

std::optional<std::string> command_name_refusal(std::string_view name) {
  std::size_t at = 0;
  while (at < name.size() && !control_at(name, at)) ++at;
  if (at == name.size()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (at = 0; at < name.size();) {
    if (auto control = control_at(name, at)) {
      shown += "\\u00";
      shown += kHex[control->first >> 4];
      shown += kHex[control->first & 0xF];
      at += control->second;
      continue;
    }
    if (name[at] == '"' || name[at] == '\\') shown += '\\';
    shown += name[at++];
  }
  return "invalid command name \"" + shown + "\": it holds a control character";
}

}  // namespace mb::fw
