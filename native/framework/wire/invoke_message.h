// A page's call as the page API sends it: the page's token, the command name
// as a JSON string and the argument text, the first two each ended by a line
// feed. As JSON, no character of the name, a line feed included, can end it
// early. No toolkit: the fuzz targets build it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mb::fw {

struct InvokeMessage {
  std::string command;
  std::string args_json;
};

// The call that `text` carries when it is a message of the page holding
// `token`; none for any other text.
std::optional<InvokeMessage> parse_invoke_message(std::string text, std::string_view token);

// The refusal of a command name holding a control character (U+0000 to
// U+001F, U+007F to U+009F), which names no command: the name quoted, those
// characters written as \uXXXX. None for any other name.
std::optional<std::string> command_name_refusal(std::string_view name);

}  // namespace mb::fw
