/*
 * Checks the text that JSON values are written as, both as whole strings and as a stream of
 * pieces, along with a few rules of the values themselves. The string functions take a finished
 * value and put object members in byte order. The streaming writer instead keeps the order of its
 * caller's calls and passes each piece to a sink, which may refuse it. Two sinks defined here
 * record the pieces and fail at a chosen number, so the tests can tell what was written before a
 * failure and that nothing was offered after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace mb::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string_view raw;
    std::string_view written;
  };
  constexpr Case kCases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (auto const& c : kCases) {
    std::string out;
    append_escaped(c.raw, out);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWriter, CompactTextHasSortedMembersAndExactNumbers) {
  Object inner{{"b", 1}, {"a", Array{true, nullptr, "x"}}};
  Value value(Object{{"z", -5}, {"B", 0.5}, {"a", std::move(inner)}, {"e", Object{}}, {"f", Array{}}});
  // Order goes by byte value, so "B" (0x42) comes before "a" (0x61). The nested object is sorted
  // as well.
  EXPECT_EQ(to_compact(value), R"({"B":0.5,"a":{"a":[true,null,"x"],"b":1},"e":{},"f":[],"z":-5})");

  struct Case {
    Value number;
    std::string_view written;
  };
  // A whole double keeps its ".0" so that it reads back as floating and not as an integer. The
  // 64-bit limits are written in full digits, and infinity, which JSON cannot express, becomes
  // null.
  Case const kCases[] = {
      {Value(1.0), "1.0"},     {Value(-0.0), "-0.0"},    {Value(1e300), "1e300"},
      {Value(0.1), "0.1"},     {Value(UINT64_MAX), "18446744073709551615"},
      {Value(INT64_MIN), "-9223372036854775808"},        {Value(1.0 / 0.0), "null"},
  };
  for (auto const& c : kCases) EXPECT_EQ(to_compact(c.number), c.written);
}

TEST(JsonWriter, CompactTextReadsBackToTheSameValue) {
  // Holds the extremes of both integer kinds and of double, where a lost digit would change the
  // value read back.
  constexpr std::string_view kDocuments[] = {
      R"({"a":[1,-2,3.25,1e-7,123456789.123,-0.0,1.7976931348623157e308],"b":"\u0001\n\"é"})",
      R"([18446744073709551615,-9223372036854775808,5e-324,0.30000000000000004])",
  };
  for (auto document : kDocuments) {
    auto first = parse(document);
    ASSERT_TRUE(first) << document;
    auto again = parse(to_compact(*first));
    ASSERT_TRUE(again) << to_compact(*first);
    // Values are compared, not texts, so a number may be spelled differently from the input and
    // still pass.
    EXPECT_EQ(*again, *first) << document;
  }
}

TEST(JsonWriter, PrettyLayout) {
  auto value = parse(R"({"b":[1,{"c":null}],"a":"x","e":{},"f":[]})");
  ASSERT_TRUE(value);
  // Each level indents by two spaces, empty containers stay on one line, and the document ends
  // with a line break.
  EXPECT_EQ(to_pretty_document(*value),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}\n");
  // A notice built in any order comes out in byte order of its names.
  Object notice;
  notice.set("version", "1.2.3");
  notice.set("message", "later");
  EXPECT_EQ(to_pretty_document(Value(std::move(notice))),
            "{\n  \"message\": \"later\",\n  \"version\": \"1.2.3\"\n}\n");
  EXPECT_EQ(to_pretty_document(Value(Object{})), "{}\n");
}

// Collects the pieces; fails the piece numbered `fail_at` (0-based).
struct Recorder {
  std::vector<std::string> pieces;
  // No vector reaches this size, so by default no piece fails.
  std::size_t fail_at = SIZE_MAX;
  Result<void, Error> operator()(std::string_view piece) {
    // The number of stored pieces is the number of the next one. A refused piece is not stored, so
    // the count stays at fail_at and every later piece is refused as well.
    if (pieces.size() == fail_at) return unexpected(Error{"No space left on device (os error 28)"});
    // Each piece is copied, as a view need not stay valid after the call.
    pieces.emplace_back(piece);
    return {};
  }
  std::string text() const {
    std::string all;
    for (auto const& piece : pieces) all += piece;
    return all;
  }
};

TEST(JsonPrettyWriter, WritesMembersInTheCallersOrder) {
  Recorder recorder;
  PrettyWriter writer(recorder);
  // The names follow in an order that is not sorted, and the expected text keeps it. Commas, line
  // breaks and indents come from the writer; the caller gives only names and values. The tab in
  // the backup string must come out escaped, and no line break follows the last brace.
  ASSERT_TRUE(writer.begin_object());
  ASSERT_TRUE(writer.key("version"));
  ASSERT_TRUE(writer.string("1.2.3"));
  ASSERT_TRUE(writer.key("backup"));
  ASSERT_TRUE(writer.string("1.2.3-a\tb"));
  ASSERT_TRUE(writer.key("previous"));
  ASSERT_TRUE(writer.null());
  ASSERT_TRUE(writer.key("list"));
  ASSERT_TRUE(writer.begin_array());
  ASSERT_TRUE(writer.unsigned_integer(7));
  ASSERT_TRUE(writer.boolean(false));
  ASSERT_TRUE(writer.end_array());
  ASSERT_TRUE(writer.key("empty"));
  // Closing straight after opening gives "[]" with no line break between.
  ASSERT_TRUE(writer.begin_array());
  ASSERT_TRUE(writer.end_array());
  ASSERT_TRUE(writer.end_object());
  EXPECT_EQ(recorder.text(),
            "{\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"backup\": \"1.2.3-a\\tb\",\n"
            "  \"previous\": null,\n"
            "  \"list\": [\n"
            "    7,\n"
            "    false\n"
            "  ],\n"
            "  \"empty\": []\n"
            "}");
  EXPECT_GT(recorder.pieces.size(), 10u);  // streamed, not buffered
}

TEST(JsonPrettyWriter, RecordInsideAnOpenMemberAtItsLevel) {
  // An archive record held by a member at indent level 2.
  Recorder recorder;
  // Level 2 means the closing brace stands at 4 spaces and the members one level deeper, at 6. The
  // opening brace gets no indent, since it follows a member name already on the line.
  PrettyWriter writer(recorder, 2);
  ASSERT_TRUE(writer.begin_object());
  ASSERT_TRUE(writer.key("file"));
  ASSERT_TRUE(writer.string("a.zip"));
  ASSERT_TRUE(writer.key("sha256"));
  ASSERT_TRUE(writer.string("ab"));
  ASSERT_TRUE(writer.key("bytes"));
  ASSERT_TRUE(writer.unsigned_integer(22));
  ASSERT_TRUE(writer.end_object());
  EXPECT_EQ(recorder.text(),
            "{\n"
            "      \"file\": \"a.zip\",\n"
            "      \"sha256\": \"ab\",\n"
            "      \"bytes\": 22\n"
            "    }");
}

TEST(JsonPrettyWriter, NestedValueMatchesThePrettyText) {
  auto files = parse(R"({"b/x":{"sha256":"s","bytes":1,"executable":false},"a":{"bytes":2,"sha256":"t"}})");
  ASSERT_TRUE(files);
  Recorder recorder;
  PrettyWriter writer(recorder);
  ASSERT_TRUE(writer.begin_object());
  ASSERT_TRUE(writer.key("files"));
  // The value's own members are written in byte order, so "a" comes before "b/x" although the
  // input has them the other way round.
  ASSERT_TRUE(writer.value(*files));
  ASSERT_TRUE(writer.key("deltas"));
  ASSERT_TRUE(writer.value(Value(Object{})));
  ASSERT_TRUE(writer.end_object());
  std::string expected = "{\n  \"files\": ";
  // Level 1 is the depth of a member of the outer object, so both routes must indent the nested
  // lines alike.
  append_pretty(*files, expected, 1);
  expected += ",\n  \"deltas\": {}\n}";
  EXPECT_EQ(recorder.text(), expected);
}

TEST(JsonPrettyWriter, StopsAtTheFirstFailedPiece) {
  Recorder recorder;
  // Piece 0 is the opening brace, so two pieces get through and the recorded text ends in the
  // indent where the name would have stood.
  recorder.fail_at = 2;
  PrettyWriter writer(recorder);
  ASSERT_TRUE(writer.begin_object());
  auto failed = writer.key("version");  // its line break is piece 1, its name piece 2
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(recorder.text(), "{\n  ");
}

// Fails every piece from number `fail_from` on, each with its own message, and
// counts the pieces offered to it.
struct FailingFrom {
  explicit FailingFrom(std::size_t from) : fail_from(from) {}
  std::size_t fail_from;
  std::size_t offered = 0;
  std::string written;
  Result<void, Error> operator()(std::string_view piece) {
    // Counted before the decision, so a refused piece is included: failing from 3 and stopping
    // there leaves offered at 4.
    auto const number = offered++;
    // The number in the message shows which failure was kept; one message for all would hide a
    // later error replacing the first.
    if (number >= fail_from) return unexpected(Error{"piece " + std::to_string(number) + " failed"});
    written += piece;
    return {};
  }
};

// A record that uses every kind of call, written as a plain sequence.
PrettyWriter::Status const& write_sample(PrettyWriter& out) {
  // The results of these calls are dropped on purpose of the test: the writer remembers its first
  // failure, so a whole sequence can be written and only the status from the last call looked at.
  out.begin_object();
  out.key("name");
  out.string("a");
  out.key("list");
  out.begin_array();
  out.unsigned_integer(7);
  out.null();
  out.end_array();
  out.key("nested");
  out.value(Value(Object{{"on", true}}));
  return out.end_object();
}

TEST(JsonPrettyWriter, KeepsTheFirstFailureAndWritesNothingAfterIt) {
  constexpr std::size_t kNever = SIZE_MAX;
  constexpr std::string_view kWhole =
      "{\n  \"name\": \"a\",\n  \"list\": [\n    7,\n    null\n  ],\n  \"nested\": {\n    \"on\": true\n  }\n}";
  struct Case {
    std::size_t fail_from;
    std::string_view written;
  };
  // A name goes out together with its colon and space, and a line break with its comma and indent.
  // So piece 0 is the brace, 1 the break, 2 `"name": `, 3 `"a"`, 4 the next break, 5 `"list": `, 6
  // the bracket, 7 a break and 8 the number 7. A change in how the writer splits its output moves
  // these numbers even if the whole text stays the same.
  constexpr Case kCases[] = {
      {0, ""},                                                      // the first bracket
      {2, "{\n  "},                                                 // a name after its line break
      {3, "{\n  \"name\": "},                                       // a value after its name
      {8, "{\n  \"name\": \"a\",\n  \"list\": [\n    "},            // an element after its line break
      {12, "{\n  \"name\": \"a\",\n  \"list\": [\n    7,\n    null\n  "},  // a closing bracket
      {18, kWhole.substr(0, kWhole.find("true"))},                  // inside a whole Value
      {22, kWhole.substr(0, kWhole.size() - 1)},                    // the last bracket
      {kNever, kWhole},
  };
  for (auto const& c : kCases) {
    // Adds the failing piece number to any failure message below, since the cases share the same
    // checks.
    SCOPED_TRACE(c.fail_from);
    FailingFrom sink(c.fail_from);
    PrettyWriter writer(sink);
    // The returned reference is copied here, so it is checked as its own status beside the one the
    // writer keeps.
    auto const last = write_sample(writer);
    EXPECT_EQ(sink.written, c.written);
    if (c.fail_from == kNever) {
      EXPECT_TRUE(writer.status());
      EXPECT_TRUE(last);
      continue;
    }
    // The sink saw the refused piece and none after it, though write_sample went on making calls.
    EXPECT_EQ(sink.offered, c.fail_from + 1);
    auto const first = "piece " + std::to_string(c.fail_from) + " failed";
    ASSERT_FALSE(writer.status());
    EXPECT_EQ(writer.status().error().message, first);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message, first);
  }
}

TEST(JsonValue, KeepsIntegersBySignAndMembersByName) {
  EXPECT_EQ(Value(-1).kind(), Kind::signed_integer);
  // The sign of the number decides its kind, not the C++ type: a signed 5 is kept as unsigned, so
  // equal integers have one form.
  EXPECT_EQ(Value(std::int64_t{5}).kind(), Kind::unsigned_integer);
  EXPECT_EQ(Value(0).kind(), Kind::unsigned_integer);
  EXPECT_EQ(Value(2.0).number_as_double(), 2.0);
  EXPECT_EQ(Value("x").number_as_double(), std::nullopt);

  Object object;
  object.set("b", 1);
  object.set("a", 2);
  object.set("b", 3);
  // Setting "b" twice replaces its value instead of adding a member, and "a" comes first although
  // it was set later.
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin()->name, "a");
  ASSERT_NE(object.find("b"), nullptr);
  EXPECT_EQ(*object.find("b"), Value(3));
  // The result tells whether a member was there, so erasing it again gives false.
  EXPECT_TRUE(object.erase("a"));
  EXPECT_FALSE(object.erase("a"));
  EXPECT_EQ(object.find("a"), nullptr);

  // Assigning a value its own member must not read freed memory.
  // The inner array is given as a Value: Clang reads Array{an Array} as a
  // copy of it, not as a list of one element.
  Value nested(Array{Value(Array{Value("deep")})});
  // The source lies inside the array that the assignment replaces, so its content must be taken
  // out before the old array goes.
  nested = std::move(nested.as_array()->front());
  EXPECT_EQ(to_compact(nested), R"(["deep"])");
  Value copy = nested;
  EXPECT_EQ(copy, nested);
}

}  // namespace
}  // namespace mb::json
