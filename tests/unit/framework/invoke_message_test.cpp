/*
 * Checks how an invoke message is taken apart and which command names are then refused. The
 * message is a token line, a line holding the name as a JSON string, and the argument text, which
 * is kept byte for byte. Escaped control characters survive parsing as part of the name, so
 * command_name_refusal is what turns such names down, in a text that shows them escaped.
 */
#include "framework/wire/invoke_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mb::fw {
namespace {

TEST(InvokeMessage, ReadsTheWholeCommandName) {
  using namespace std::string_literals;
  using Call = std::pair<std::string, std::string>;  // the name, the argument text
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Call> call;
  };
  Case const cases[] = {
      {"plain", "tok\n\"plugin:app|name\"\n{}", Call{"plugin:app|name", "{}"}},
      {"line feed in the name", "tok\n\"plugin:app|name\\n\"\n{}", Call{"plugin:app|name\n", "{}"}},
      {"line feeds in the name", "tok\n\"no_such\\ncommand\\n\"\n{\"a\":1}", Call{"no_such\ncommand\n", "{\"a\":1}"}},
      {"NUL in the name", "tok\n\"a\\u0000b\"\n{}", Call{"a\0b"s, "{}"}},
      {"lone surrogate", "tok\n\"\\ud800\"\n{}", Call{"\xEF\xBF\xBD", "{}"}},
      {"empty name", "tok\n\"\"\n{}", Call{"", "{}"}},
      {"arguments keep their line feeds", "tok\n\"x\"\n{\n}\n", Call{"x", "{\n}\n"}},
      {"no arguments", "tok\n\"x\"\n", Call{"x", ""}},
      {"bare name", "tok\nplugin:app|name\n{}", std::nullopt},
      {"name not a string", "tok\n5\n{}", std::nullopt},
      {"raw line feed inside the name", "tok\n\"a\nb\"\n{}", std::nullopt},
      {"name with text after it", "tok\n\"a\" \"b\"\n{}", std::nullopt},
      {"another token", "tok2\n\"x\"\n{}", std::nullopt},
      {"part of the token", "to\n\"x\"\n{}", std::nullopt},
      {"no end to the name", "tok\n\"x\"", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = parse_invoke_message(c.text, "tok");
    // Must be an ASSERT: it ends the test on a mismatch, so *c.call below is never read while
    // empty.
    ASSERT_EQ(message.has_value(), c.call.has_value());
    if (message) {
      EXPECT_EQ(Call(message->command, message->args_json), *c.call);
    }
  }
}

TEST(InvokeMessage, ANameWithAControlCharacterNamesNoCommand) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::optional<std::string_view> shown;  // as the refusal quotes it; none: not refused
  };
  // U+0080 to U+009F are controls too, encoded as C2 80 to C2 9F, so the check has to look at
  // characters, not single bytes.
  Case const cases[] = {
      {"plugin:app|name", std::nullopt},
      {"", std::nullopt},
      {"no_such command", std::nullopt},
      {"caf\xC3\xA9 \xE2\x9C\x93", std::nullopt},
      {"no\xC2\xA0" "break", std::nullopt},  // U+00A0 follows the controls
      {"plugin:app|name\n", R"(plugin:app|name\u000A)"},
      {"a\0b"s, R"(a\u0000b)"},
      {"\x1F\x7F", R"(\u001F\u007F)"},
      {"x\xC2\x80" "y\xC2\x9F", R"(x\u0080y\u009F)"},
      {"\"q\"\\\t", R"(\"q\"\\\u0009)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = command_name_refusal(c.name);
    ASSERT_EQ(refused.has_value(), c.shown.has_value());
    if (refused) {
      EXPECT_EQ(*refused, "invalid command name \"" + std::string(*c.shown) + "\": it holds a control character");
    }
  }
}

}  // namespace
}  // namespace mb::fw
