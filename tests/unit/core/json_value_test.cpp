// Values the reader builds share one arena per document; these tests check
// that copies, changes and moves keep every value whole after the document
// goes, and that text of every length survives in and out of the arena.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace mb::json {
namespace {

// Repeats the alphabet, so length 28 ends in "zab". A shifted or cut text differs from the
// expected one, which a run of one letter would not always show.
std::string text_of_length(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

TEST(JsonValue, StringsKeepTheirTextAtEveryLength) {
  // Runs of neighbouring lengths, such as 13 to 17, put both sides of a possible change in storage
  // under test; 0 covers the empty text.
  for (std::size_t length : {0, 1, 3, 4, 7, 8, 9, 13, 14, 15, 16, 17, 64, 1000}) {
    std::string const text = text_of_length(length);
    Value built(text);
    // The text holds only lower-case letters, so quotes around it are enough to make valid JSON.
    auto read = parse("\"" + text + "\"");
    ASSERT_TRUE(read) << length;
    EXPECT_EQ(built.string(), text) << length;
    EXPECT_EQ(read->string(), text) << length;
    EXPECT_EQ(built, *read) << length;

    Value copy = *read;
    // Overwriting the result lets go of the tree the copy was taken from, so the next check fails
    // if the copy only borrowed its text.
    read = Value();
    EXPECT_EQ(copy.string(), text) << length;
    Value moved = std::move(copy);
    EXPECT_EQ(moved.string(), text) << length;

    // The same lengths again as member names, which must be found by lookup and also come back
    // whole when iterating.
    Object named;
    named.set(text, length);
    ASSERT_NE(named.find(text), nullptr) << length;
    EXPECT_EQ(named.begin()->name, text) << length;
  }
}

// Every size class of arena block, and blocks larger than a chunk between
// small ones, in one document.
TEST(JsonReader, ArenaHoldsBlocksOfEverySize) {
  // Small lengths come again after the largest one, to show that small blocks still work once an
  // oversized one has been made.
  std::vector<std::size_t> const lengths = {15, 10000, 100, 4000, 4100, 8192, 20000, 32768, 32769, 70000, 15, 5000, 16};
  std::string document = "[";
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (i > 0) document += ',';
    // Written without spaces and with the long name before "n", which is byte order, so the
    // compact output can be compared with the document itself at the end.
    document += R"({"long name for member )" + std::to_string(i) + R"(":")" + text_of_length(lengths[i]) + R"(","n":[1,2]})";
  }
  document += ']';
  auto value = parse(document);
  ASSERT_TRUE(value) << value.error().text();
  ASSERT_EQ(value->array().size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    auto const* text = value->array()[i].find("long name for member " + std::to_string(i));
    ASSERT_NE(text, nullptr) << i;
    EXPECT_EQ(text->string(), text_of_length(lengths[i])) << i;
  }
  EXPECT_EQ(to_compact(*value), document);
}

TEST(JsonValue, PartsOfAReadTreeOutliveIt) {
  std::string const long_text = text_of_length(40);
  auto root = parse(R"({"list":[1,"short",")" + long_text + R"(",{"deep":[")" + long_text + R"("]}],"name":")" +
                    long_text + R"("})");
  ASSERT_TRUE(root);
  // Taken before root is opened for change on the next line, so the list comes from the tree as it
  // was read.
  Value list = *root->find("list");                              // a copy shares the arena
  Value name = std::move(*root->as_object()->find("name"));      // a move out of a changed copy
  ASSERT_EQ(list.array().size(), 4u);
  // This points into the tree held by list, so the value is copied out before list is overwritten
  // further down.
  Value const* const deep_member = list.array().back().find("deep");
  ASSERT_NE(deep_member, nullptr);
  Value deep = *deep_member;
  root = Value();
  EXPECT_EQ(to_compact(list), R"([1,"short",")" + long_text + R"(",{"deep":[")" + long_text + R"("]}])");
  EXPECT_EQ(name.string(), long_text);
  // From here on deep is the only value left that can keep the nested text alive.
  list = Value();
  EXPECT_EQ(to_compact(deep), R"([")" + long_text + R"("])");
}

// Each change goes through as_object or as_array on a copy. The results are compared as compact
// text, where members stand in byte order: a new "aa" lands between "a" and "b".
TEST(JsonValue, ChangingACopyLeavesTheReadTreeAlone) {
  constexpr std::string_view kDocument = R"({"a":[1,2],"b":{"c":"a text longer than fourteen"},"d":"x"})";
  struct Case {
    std::string_view name;
    std::function<void(Value&)> change;
    std::string_view expected;
  };
  Case const cases[] = {
      {"set new member", [](Value& v) { v.as_object()->set("aa", true); },
       R"({"a":[1,2],"aa":true,"b":{"c":"a text longer than fourteen"},"d":"x"})"},
      {"replace member", [](Value& v) { v.as_object()->set("d", Array{}); },
       R"({"a":[1,2],"b":{"c":"a text longer than fourteen"},"d":[]})"},
      {"erase member", [](Value& v) { v.as_object()->erase("b"); }, R"({"a":[1,2],"d":"x"})"},
      {"push into nested array", [](Value& v) { v.as_object()->find("a")->as_array()->push_back("y"); },
       R"({"a":[1,2,"y"],"b":{"c":"a text longer than fourteen"},"d":"x"})"},
      {"change array item", [](Value& v) { (*v.as_object()->find("a")->as_array())[0] = -7; },
       R"({"a":[-7,2],"b":{"c":"a text longer than fourteen"},"d":"x"})"},
      {"hoist nested object", [](Value& v) { v = std::move(*v.as_object()->find("b")); },
       R"({"c":"a text longer than fourteen"})"},
      {"change through members", [](Value& v) { v.as_object()->begin()->value = nullptr; },
       R"({"a":null,"b":{"c":"a text longer than fourteen"},"d":"x"})"},
  };
  for (auto const& c : cases) {
    // Parsed again for every case, because the loop drops the tree at its end.
    auto read = parse(kDocument);
    ASSERT_TRUE(read);
    Value copy = *read;
    c.change(copy);
    EXPECT_EQ(to_compact(copy), c.expected) << c.name;
    // The document is already compact and sorted, so an untouched tree must write back to exactly
    // this text.
    EXPECT_EQ(to_compact(*read), kDocument) << c.name;
    read = Value();  // the changed copy must not depend on the tree any more than its shared parts do
    EXPECT_EQ(to_compact(copy), c.expected) << c.name;
  }
}

TEST(JsonValue, CopiesOfOneTreeMayGoOnAnyThread) {
  auto read = parse(R"({"items":[")" + text_of_length(100) + R"(",{"k":")" + text_of_length(30) + R"("}]})");
  ASSERT_TRUE(read);
  std::string const expected = to_compact(*read);
  // Sized before any thread starts: each thread keeps a reference to its own slot, and growing the
  // vector would move the strings.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The copy is made here on the starting thread, so it exists before read is reset below.
    threads.emplace_back([copy = *read->find("items"), &slot = seen[i]]() mutable {
      for (int round = 0; round < 200; ++round) {
        // Copying and dropping in every round makes eight threads take and release shares of one
        // tree at the same time.
        Value again = copy;
        slot = to_compact(again);
      }
    });
  }
  // Dropped while threads may still be running, so the last share can be released on any of them.
  read = Value();
  for (auto& thread : threads) thread.join();
  for (auto const& text : seen) EXPECT_EQ("{\"items\":" + text + "}", expected);
}

// Failures after blocks were made must give the arena back (the sanitizer
// build reports a leak otherwise).
TEST(JsonReader, FailedReadsDropWhatTheyBuilt) {
  std::string const long_text = text_of_length(5000);
  struct Case {
    std::string document;
    std::string_view message;
  };
  // The columns follow from the 5000-letter texts. In the last case the bracket, two quotes, the
  // text and the closing bracket make 5004 bytes, then come a space and the stray bracket at 5006.
  // The failures strike after a comma, inside an object and after a complete value.
  Case const cases[] = {
      {R"([")" + long_text + R"(",{"k":")" + long_text + R"("},)", "EOF while parsing a value at line 1 column 10013"},
      {R"({"a":[")" + long_text + R"("],"b":{"c":")" + long_text + R"("}x)", "expected `,` or `}` at line 1 column 10023"},
      {R"([")" + long_text + R"("] [)", "trailing characters at line 1 column 5006"},
  };
  for (auto const& c : cases) {
    auto value = parse(c.document);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text(), c.message);
  }
}

// Decimals must read as the double nearest to them, bit for bit, whichever
// path the reader takes.
void expect_nearest_double(std::string const& text) {
  double expected = 0;
  // The standard library's conversion serves as the reference; the checks after it make sure it
  // took the whole text without a range error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
  ASSERT_EQ(ec, std::errc()) << text;
  ASSERT_EQ(end, text.data() + text.size()) << text;
  auto value = parse(text);
  ASSERT_TRUE(value) << text;
  ASSERT_EQ(value->kind(), Kind::floating) << text;
  // Bits are compared because -0.0 == 0.0 holds, so a lost sign would go unseen otherwise.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(value->floating()), std::bit_cast<std::uint64_t>(expected)) << text;
}

TEST(JsonReader, DecimalsReadAsTheNearestDouble) {
  // Chosen at the edges: 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and goes to
  // the even one, 9007199254740992. 1e22 is the largest power of ten a double holds exactly, and
  // 1e23 is the next. The smallest and largest finite magnitudes are here too.
  for (char const* text :
       {"0.1", "0.2", "0.3", "1.5", "-0.0", "0e0", "1E+2", "1e-22", "1e22", "1e23", "1e-23", "9007199254740992.0",
        "9007199254740993.0", "0.9007199254740993", "123456789012345678.9", "1234567890123456789.0",
        "4.9406564584124654e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "0.000000000000000000001",
        "123.453125", "-977.25e-3", "3.0000000000000004", "5e-324"}) {
    expect_nearest_double(text);
  }
  // A constant seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 200000; ++i) {
    // A random shift of 0 to 63 bits spreads the numbers over all lengths from 1 to 20 digits;
    // without it nearly all would have 19 or 20.
    std::uint64_t const mantissa = random() >> (random() % 64);
    std::string digits = std::to_string(mantissa);
    // Between 1 and the digit count, so a digit always precedes the point: 12345 with point 2
    // gives 12.345. When the point falls at the end a 0 is added after it, since JSON requires a
    // digit there.
    std::size_t const point = 1 + random() % digits.size();
    std::string text = (random() & 1 ? "-" : "") + digits.substr(0, point) + "." +
                       (point < digits.size() ? digits.substr(point) : "0");
    // About one text in three gets an exponent, from -30 to 30.
    if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
    expect_nearest_double(text);
  }
}

}  // namespace
}  // namespace mb::json
