#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json_cursor.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace mb::json {
namespace {

using namespace std::string_view_literals;

// The compact text of what was read, or "error: " and the message.
std::string read_back(std::string_view text, std::size_t depth_limit = kDefaultDepthLimit) {
  auto value = parse(text, depth_limit);
  return value ? to_compact(*value) : "error: " + value.error().text();
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(JsonReader, ReadsValidDocuments) {
  constexpr Case kCases[] = {
      {" \t\r\n null \n", "null"},
      {"[true,false,null]", "[true,false,null]"},
      {R"({"b":1,"a":[],"c":{}})", R"({"a":[],"b":1,"c":{}})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},  // a repeated name keeps the later value
      {R"({"a":["x"],"b":"a text longer than fourteen","a":1,"b":{"c":[]},"b":2})", R"({"a":1,"b":2})"},
      // Escaped names stay intact while nested objects come and go.
      {R"({"k\t":{"x\u0041":[1],"w":2},"j\"":5,"k\t":{"v\n":3}})", R"({"j\"":5,"k\t":{"v\n":3}})"},
      {R"({"b\n":{"z\u0041":1,"y":2},"a":3})", R"({"a":3,"b\n":{"y":2,"zA":1}})"},
      {R"(["",{"":1}])", R"(["",{"":1}])"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"\\u0000\"", R"("\u0000")"},
      // Lone surrogates, as agents write undecodable names and cut strings, read as U+FFFD.
      {R"("photo-\udcff.jpg")", "\"photo-\xEF\xBF\xBD.jpg\""},
      {R"(["\ud83d"])", "[\"\xEF\xBF\xBD\"]"},
      {R"("\ud800\n")", "\"\xEF\xBF\xBD\\n\""},
      {R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {R"("\udc00\ud800")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"({"\udfff":1})", "{\"\xEF\xBF\xBD\":1}"},
      {"\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\x7F\"", "\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\x7F\""},
      {"0", "0"},
      {"-0", "-0.0"},
      {"-1", "-1"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5e3", "1500.0"},
      {"1E-2", "0.01"},
      {"1e-400", "0.0"},
      {"[0.1,1e300]", "[0.1,1e300]"},
  };
  for (auto const& c : kCases) EXPECT_EQ(read_back(c.input), c.expected) << c.input;
}

TEST(JsonReader, ClassifiesNumbersExactly) {
  struct NumberCase {
    std::string_view input;
    Kind kind;
  };
  constexpr NumberCase kCases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"18446744073709551616", Kind::floating},
      {"10000000000000000000", Kind::unsigned_integer},
      {"18446744073709551609", Kind::unsigned_integer},
      {"18446744073709551620", Kind::floating},
      {"99999999999999999999", Kind::floating},
      {"-10000000000000000000", Kind::floating},
      {"100000000000000000000", Kind::floating},
      {"-1", Kind::signed_integer},
      {"-9223372036854775808", Kind::signed_integer},
      {"-9223372036854775809", Kind::floating},
      {"-0", Kind::floating},
      {"999999999999999999", Kind::unsigned_integer},
      {"-999999999999999999", Kind::signed_integer},
      {"1234567890123456789", Kind::unsigned_integer},
      {"-1234567890123456789", Kind::signed_integer},
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
  };
  for (auto const& c : kCases) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input;
    EXPECT_EQ(value->kind(), c.kind) << c.input;
  }
  EXPECT_EQ(parse("-9223372036854775808")->i64(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551615")->u64(), UINT64_MAX);
  EXPECT_EQ(parse("18446744073709551609")->u64(), UINT64_MAX - 6);
  EXPECT_EQ(parse("10000000000000000000")->u64(), 10000000000000000000u);
  EXPECT_EQ(parse("999999999999999999")->u64(), 999999999999999999u);
  EXPECT_EQ(parse("-1234567890123456789")->i64(), -1234567890123456789);
}

// Objects beyond the small-object sort: member order and repeated names.
TEST(JsonReader, SortsLargeObjects) {
  std::string text = "{";
  for (int i = 39; i >= 0; --i) text += "\"m" + std::to_string(i / 10) + std::to_string(i % 10) + "\":" + std::to_string(i) + ",";
  text += R"("m05":"later","m39":"last"})";
  std::string expected = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) expected += ",";
    std::string const value = i == 5 ? R"("later")" : i == 39 ? R"("last")" : std::to_string(i);
    expected += "\"m" + std::to_string(i / 10) + std::to_string(i % 10) + "\":" + value;
  }
  expected += "}";
  EXPECT_EQ(read_back(text), expected);
}

TEST(JsonReader, RefusesMalformedText) {
  constexpr Case kCases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {"[", "error: EOF while parsing a list at line 1 column 1"},
      {"[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"{", "error: EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "error: EOF while parsing an object at line 1 column 4"},
      {R"({"a":1)", "error: EOF while parsing an object at line 1 column 6"},
      {R"("ab)", "error: EOF while parsing a string at line 1 column 3"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "error: expected `:` at line 1 column 6"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "error: key must be a string at line 1 column 8"},
      {"[,1]", "error: expected value at line 1 column 2"},
      {"'a'", "error: expected value at line 1 column 1"},
      {"tru", "error: EOF while parsing a value at line 1 column 3"},
      {"trux", "error: expected ident at line 1 column 4"},
      {"{} {}", "error: trailing characters at line 1 column 4"},
      {"1\n\n  x", "error: trailing characters at line 3 column 3"},
      {"\xC2\xA0" "1", "error: expected value at line 1 column 1"},  // no-break space is not whitespace
      {"\f1", "error: expected value at line 1 column 1"},
      {"007", "error: invalid number at line 1 column 2"},
      {"-a", "error: invalid number at line 1 column 2"},
      {"1.e2", "error: invalid number at line 1 column 3"},
      {"1e+", "error: EOF while parsing a value at line 1 column 3"},
      {"+1", "error: expected value at line 1 column 1"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"-1e400", "error: number out of range at line 1 column 6"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {R"("\u12G4")", "error: invalid escape at line 1 column 6"},
      {R"("\u12)", "error: EOF while parsing a string at line 1 column 5"},
      {R"("\ud800\u12G4")", "error: invalid escape at line 1 column 12"},
      {R"("\ud800\u12)", "error: EOF while parsing a string at line 1 column 11"},
      {"\"a\tb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xC0\x80\"", "error: invalid unicode code point at line 1 column 2"},        // overlong
      {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 2"},    // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "error: invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"\xFF\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "error: invalid unicode code point at line 1 column 2"},  // cut short by the quote
      {"\"\xE2\x82", "error: EOF while parsing a string at line 1 column 3"},
  };
  for (auto const& c : kCases) EXPECT_EQ(read_back(c.input), c.expected) << c.input;
}

std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonReader, LimitsNesting) {
  EXPECT_EQ(read_back(nested(127, "1")), nested(127, "1"));
  EXPECT_EQ(read_back(nested(128, "1")), "error: recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_back("{\"a\":" + nested(126) + "}"), "{\"a\":" + nested(126) + "}");
  EXPECT_EQ(read_back("{\"a\":" + nested(127) + "}"), "error: recursion limit exceeded at line 1 column 132");
  // Values are never built deeper, even when the cursor's limit is lifted.
  EXPECT_EQ(read_back(nested(128), kNoDepthLimit), "error: recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, DeepNestingFailsCleanlyOrIsSkippedWithoutLimit) {
  std::string const deep = nested(100000);
  EXPECT_EQ(read_back(deep), "error: recursion limit exceeded at line 1 column 128");

  Cursor limited(deep);
  ASSERT_FALSE(limited.skip());

  Cursor unlimited(deep, kNoDepthLimit);
  ASSERT_TRUE(unlimited.skip());
  EXPECT_TRUE(unlimited.finish());

  // A document whose deep part is an unknown member that a reader skips.
  std::string const settings = R"({"deep":)" + nested(100000, "{\"x\":[1]}") + R"(,"ui.language":"de"})";
  Cursor cursor(settings, kNoDepthLimit);
  std::string language;
  auto status = cursor.read_map([&](std::string_view key, Cursor& member) -> ReadStatus {
    if (key != "ui.language") return member.skip();
    auto text = member.read_string();
    if (!text) return unexpected(text.error());
    language = *text;
    return {};
  });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(language, "de");

  std::string const unbalanced_text = nested(100000).substr(0, 150000);
  Cursor unbalanced(unbalanced_text, kNoDepthLimit);
  EXPECT_EQ(unbalanced.skip().error().text(), "EOF while parsing a list at line 1 column 150000");
}

TEST(JsonReader, RawSpansAreTheExactValueText) {
  std::string_view const line = R"({"type":"result","value": {"b" : [1, 2.5, "\u00e9"]} ,"id":7})";
  Cursor cursor(line);
  std::string_view raw;
  auto status = cursor.read_map([&](std::string_view key, Cursor& member) -> ReadStatus {
    if (key != "value") return member.skip();
    auto span = member.read_raw();
    if (!span) return unexpected(span.error());
    raw = *span;
    return {};
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(raw, R"({"b" : [1, 2.5, "\u00e9"]})");

  struct RawCase {
    std::string_view input;
    std::string_view raw_or_error;
  };
  constexpr RawCase kCases[] = {
      {"  17  ", "17"},
      {R"( "a\"b" )", R"("a\"b")"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
  };
  for (auto const& c : kCases) {
    Cursor one(c.input);
    auto span = one.read_raw();
    EXPECT_EQ(span ? std::string(*span) : span.error().text(), c.raw_or_error) << c.input;
  }
}

TEST(JsonReader, ScalarReadsNameWhatTheyFound) {
  struct ScalarCase {
    std::string_view input;
    std::string_view u64;
    std::string_view u32;
    std::string_view text;
  };
  auto u64 = [](std::string_view in) {
    Cursor c(in);
    auto r = c.read_u64();
    return r ? std::to_string(*r) : r.error().message;
  };
  auto u32 = [](std::string_view in) {
    Cursor c(in);
    auto r = c.read_u32();
    return r ? std::to_string(*r) : r.error().message;
  };
  auto text = [](std::string_view in) {
    Cursor c(in);
    auto r = c.read_string();
    return r ? *r : r.error().message;
  };
  constexpr ScalarCase kCases[] = {
      {"5", "5", "5", "invalid type: integer `5`, expected a string"},
      {"4294967296", "4294967296", "invalid value: integer `4294967296`, expected u32",
       "invalid type: integer `4294967296`, expected a string"},
      {"-1", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u32",
       "invalid type: integer `-1`, expected a string"},
      {"-0", "invalid type: floating point `-0.0`, expected u64", "invalid type: floating point `-0.0`, expected u32",
       "invalid type: floating point `-0.0`, expected a string"},
      {"1.5", "invalid type: floating point `1.5`, expected u64", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point `1.5`, expected a string"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected u32", "invalid type: floating point `1000.0`, expected a string"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64",
       "invalid type: floating point `18446744073709551616.0`, expected u32",
       "invalid type: floating point `18446744073709551616.0`, expected a string"},
      {R"("a\"\n")", R"(invalid type: string "a\"\n", expected u64)", R"(invalid type: string "a\"\n", expected u32)",
       "a\"\n"},
      {"null", "invalid type: null, expected u64", "invalid type: null, expected u32",
       "invalid type: null, expected a string"},
      {"true", "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected a string"},
      {"[1]", "invalid type: sequence, expected u64", "invalid type: sequence, expected u32",
       "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected u64", "invalid type: map, expected u32", "invalid type: map, expected a string"},
      {"", "EOF while parsing a value", "EOF while parsing a value", "EOF while parsing a value"},
  };
  for (auto const& c : kCases) {
    EXPECT_EQ(u64(c.input), c.u64) << c.input;
    EXPECT_EQ(u32(c.input), c.u32) << c.input;
    EXPECT_EQ(text(c.input), c.text) << c.input;
  }

  Cursor flags(R"([true, null, "x"])");
  std::string seen;
  ASSERT_FALSE(flags.read_array([&](Cursor& item) -> ReadStatus {
    if (auto is_null = item.read_null(); is_null && *is_null) {
      seen += "null;";
      return {};
    }
    auto flag = item.read_bool();
    if (!flag) return unexpected(flag.error());
    seen += *flag ? "true;" : "false;";
    return {};
  }));
  EXPECT_EQ(seen, "true;null;");
}

TEST(JsonReader, MapKeysStayValidAcrossNestedMaps) {
  // Escaped keys are unescaped into a buffer; a nested map must not reuse the outer one.
  Cursor cursor(R"({"o\u0041":{"i\u0042":1},"p":{"q":2}})");
  std::string joined;
  auto status = cursor.read_map([&](std::string_view outer, Cursor& value) -> ReadStatus {
    MB_TRY(value.read_map([&](std::string_view inner, Cursor& number) -> ReadStatus {
      joined += std::string(inner) + "=";
      auto n = number.read_u64();
      if (!n) return unexpected(n.error());
      joined += std::to_string(*n) + ";";
      return {};
    }));
    joined += std::string(outer) + "|";
    return {};
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(joined, "iB=1;oA|q=2;p|");
}

}  // namespace
}  // namespace mb::json
