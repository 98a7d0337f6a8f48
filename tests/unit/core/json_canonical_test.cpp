#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json_canonical.h"
#include "core/json/json_reader.h"

namespace mb::json {
namespace {

std::string canonical(std::string_view document) {
  auto value = parse(document);
  if (!value) return "parse error: " + value.error().text();
  std::string out;
  auto written = append_canonical(*value, out);
  return written ? out : written.error().text();
}

TEST(JsonCanonical, WritesTheSignedForm) {
  struct Case {
    std::string_view document;
    std::string_view canonical;
  };
  constexpr Case kCases[] = {
      {R"({ "b": 1, "a": [true, null, "s"] })", R"({"a":[true,null,"s"],"b":1})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740992", "canonical signed JSON integer exceeds JavaScript safe range"},
      {"-9007199254740992", "canonical signed JSON integer exceeds JavaScript safe range"},
      {"18446744073709551615", "canonical signed JSON integer exceeds JavaScript safe range"},
      {"1.0", "canonical signed JSON permits only integer numbers"},
      {"0.5", "canonical signed JSON permits only integer numbers"},
      {"[1, {\"a\": 2.0}]", "canonical signed JSON permits only integer numbers"},
      {R"("\/ \t \u001f \u007f é")", "\"/ \\t \\u001f \x7f \xC3\xA9\""},
      {R"({"a":1,"B":2,"aa":3,"":4})", R"({"":4,"B":2,"a":1,"aa":3})"},
      {R"({"b":{"d":1,"c":2},"a":0})", R"({"a":0,"b":{"c":2,"d":1}})"},
      // U+1F600 is a surrogate pair in UTF-16 and sorts before U+FFFD.
      {R"({"x\uFFFD":1,"x\uD83D\uDE00":2})", "{\"x\xF0\x9F\x98\x80\":2,\"x\xEF\xBF\xBD\":1}"},
  };
  for (auto const& c : kCases) EXPECT_EQ(canonical(c.document), c.canonical) << c.document;
}

TEST(JsonCanonical, ComparesKeysByUtf16CodeUnits) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool a_first;
  };
  constexpr Case kCases[] = {
      {"", "a", true},
      {"a", "", false},
      {"a", "a", false},
      {"A", "_", true},
      {"_", "a", true},
      {"a", "aa", true},
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", true},  // U+1F600 before U+FFFD
      {"\xEE\x80\x80", "\xF0\x90\x80\x80", false},  // U+E000 after U+10000
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80", true},   // U+D7FF before U+10000
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x81", true},
      {"x\xC3\xA9", "x\xE2\x82\xAC", true},
  };
  for (auto const& c : kCases) EXPECT_EQ(compare_utf16_keys(c.a, c.b), c.a_first) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace mb::json
