// A page's call as it reaches the host: a message that parses is a token, a
// whole name and the rest as arguments, and writing it again gives the same
// call; a name refused for a control character is quoted without one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "framework/wire/invoke_message.h"

namespace {

constexpr std::string_view kToken = "tok";

void check_name(std::string_view name) {
  auto refused = mb::fw::command_name_refusal(name);
  if (!refused) {
    for (char c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    return;
  }
  if (mb::fw::command_name_refusal(*refused)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  check_name(text);
  auto message = mb::fw::parse_invoke_message(text, kToken);
  if (!message) return 0;
  if (!text.starts_with(std::string(kToken) + "\n") || !text.ends_with(message->args_json)) __builtin_trap();
  check_name(message->command);
  std::string again = std::string(kToken) + "\n" + mb::json::to_compact(mb::json::Value(message->command)) + "\n" +
                      message->args_json;
  auto reread = mb::fw::parse_invoke_message(std::move(again), kToken);
  if (!reread || reread->command != message->command || reread->args_json != message->args_json) __builtin_trap();
  return 0;
}
