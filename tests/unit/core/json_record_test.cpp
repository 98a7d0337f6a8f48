/*
 * Runs a JSON cursor over short texts and checks what it reads and, on refusal, the exact message
 * with its line and column. A shape is a constant table of field names; a reader hands it to the
 * cursor together with a callback, and the cursor matches names or positions and calls back with
 * the field's index so the value can be stored. One helper runs a reader, then requires that
 * nothing but white space is left, and flattens the outcome to a string, so most tests are tables
 * of input and expected text. Plain records come first, then records chosen by a tag, maps and
 * finally nesting depth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_cursor.h"

namespace mb::json {
namespace {

// Small records shaped like the update metadata, read the way its readers do.
struct FileRecord {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool executable = false;
};
// The position in this table is the index handed to the callback and also the position in the
// array form, so reordering it means reordering the switch in read_file_record too.
constexpr Field kFileFields[] = {{"sha256"}, {"bytes"}, {"executable", Presence::defaulted}};
constexpr RecordShape kFileRecord{"FileRecord", kFileFields};

// Joins a read that yields a value to a callback that yields only a status. On failure the error
// is moved on and the target keeps what it held before.
template <class T>
ReadStatus store(Result<T, ReadError> read, T& into) {
  if (!read) return unexpected(std::move(read).error());
  into = std::move(*read);
  return {};
}

// Field indexes follow kFileFields: 0 is sha256, 1 is bytes, and the default branch takes the one
// index left, 2.
ReadStatus read_file_record(Cursor& cursor, FileRecord& record) {
  return cursor.read_record(kFileRecord, [&](std::size_t field, Cursor& value) -> ReadStatus {
    switch (field) {
      case 0: return store(value.read_string(), record.sha256);
      case 1: return store(value.read_u64(), record.bytes);
      default: return store(value.read_bool(), record.executable);
    }
  });
}

// Reads a whole document with `reader`; "ok" or the error text.
template <class Reader>
std::string read_document(std::string_view text, Reader reader) {
  Cursor cursor(text);
  auto status = reader(cursor);
  // The end of the text is checked only after a successful read, so that the reader's own error is
  // the one reported. This is the step that refuses the x in `{"sha256":"a","bytes":1} x` at
  // column 26.
  if (status) status = cursor.finish();
  return status ? "ok" : status.error().text();
}

// Input and expected outcome, where the outcome is "ok" or the whole error text. Views suffice
// because the tables hold string literals.
struct Case {
  std::string_view input;
  std::string_view outcome;
};

TEST(JsonRecord, ReadsBothFormsWithDefaults) {
  struct Good {
    std::string_view input;
    std::uint64_t bytes;
    bool executable;
  };
  // The object form takes members in any order and white space around tokens; the array form goes
  // by position and may stop before a trailing defaulted member. The largest u64 is included
  // because a detour through double would round it.
  constexpr Good kCases[] = {
      {R"({"sha256":"ab","bytes":12})", 12, false},
      {R"( {"bytes":12, "executable":true, "sha256":"ab"} )", 12, true},
      {R"(["ab",12])", 12, false},
      {R"(["ab",18446744073709551615,true])", UINT64_MAX, true},
  };
  for (auto const& c : kCases) {
    // A fresh record for each case, so that a false `executable` comes from the initializer and
    // not from an earlier case.
    FileRecord record;
    EXPECT_EQ(read_document(c.input, [&](Cursor& cursor) { return read_file_record(cursor, record); }), "ok");
    EXPECT_EQ(record.sha256, "ab") << c.input;
    EXPECT_EQ(record.bytes, c.bytes) << c.input;
    EXPECT_EQ(record.executable, c.executable) << c.input;
  }
}

TEST(JsonRecord, RefusesWithExactMessages) {
  constexpr Case kCases[] = {
      {R"({"sha256":"ab","SHA256":"x"})",
       "unknown field `SHA256`, expected one of `sha256`, `bytes`, `executable` at line 1 column 23"},
      {R"({"sha256":"a","sha256":"b","bytes":1})", "duplicate field `sha256` at line 1 column 22"},
      // Both are raised before the member's value is read.
      {R"({"sha256":"a","sha256":?)", "duplicate field `sha256` at line 1 column 22"},
      {R"({"note":[)", "unknown field `note`, expected one of `sha256`, `bytes`, `executable` at line 1 column 7"},
      {R"({"bytes":5})", "missing field `sha256` at line 1 column 11"},
      {"{}", "missing field `sha256` at line 1 column 2"},
      {R"({"sha256":"a","bytes":5,"executable":null})",
       "invalid type: null, expected a boolean at line 1 column 41"},
      {R"({"sha256":"a","bytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"sha256":"a","bytes":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 25"},
      {R"({"sha256":"a","bytes":007})", "invalid number at line 1 column 24"},
      {R"({"sha256":"a","bytes":"5"})", R"(invalid type: string "5", expected u64 at line 1 column 25)"},
      {R"(["ab"])", "invalid length 1, expected struct FileRecord with 3 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct FileRecord with 3 elements at line 1 column 2"},
      {R"(["ab",12,true,1])", "trailing characters at line 1 column 15"},
      {R"(["ab",12,true,])", "trailing comma at line 1 column 15"},
      {R"("ab")", R"(invalid type: string "ab", expected struct FileRecord at line 1 column 4)"},
      {"null", "invalid type: null, expected struct FileRecord at line 1 column 4"},
      {" \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"sha256":"a","bytes":1} x)", "trailing characters at line 1 column 26"},
      {R"({"sha256":"a","bytes":1,})", "trailing comma at line 1 column 25"},
  };
  for (auto const& c : kCases) {
    FileRecord record;
    EXPECT_EQ(read_document(c.input, [&](Cursor& cursor) { return read_file_record(cursor, record); }), c.outcome)
        << c.input;
  }
}

// Reads every member as a skipped value: only the record rules matter here.
std::string read_shape(std::string_view text, RecordShape const& shape) {
  return read_document(text, [&](Cursor& cursor) {
    // Skipping takes a value of any type, so a shape can be tested with a string or null in every
    // position and no type error gets in the way.
    return cursor.read_record(shape, [](std::size_t, Cursor& value) { return value.skip(); });
  });
}

TEST(JsonRecord, NamesMembersAndCountsInDeclaredOrder) {
  // The list of expected names is worded by its length: one name stands alone, two are joined by
  // "or", and three or more follow "one of". This shape and the next cover the first two wordings.
  constexpr Field kPending[] = {{"version"}};
  constexpr Field kSigned[] = {{"payload"}, {"signature"}};
  // The optional member sits between two required ones, so leaving it out of the object form works
  // while a one-element array stops at it.
  constexpr Field kTrial[] = {{"version"}, {"previous", Presence::optional}, {"backup"}};
  // The length in an array error is the index of the member that could not be filled, not the
  // number of elements given. For `[]` the two defaulted members are passed over and index 2
  // fails, so the message says length 2 for an empty array; three given elements fail at index 3.
  constexpr Field kDelta[] = {{"base_sha256", Presence::defaulted},
                              {"base_bytes", Presence::defaulted},
                              {"target_sha256"},
                              {"target_bytes"},
                              {"operations"}};
  struct ShapeCase {
    RecordShape shape;
    std::string_view input;
    std::string_view outcome;
  };
  ShapeCase const kCases[] = {
      {{"PendingPointer", kPending}, R"({"version":"1","note":1})",
       "unknown field `note`, expected `version` at line 1 column 21"},
      {{"PendingPointer", kPending}, R"(["1"])", "ok"},
      {{"PendingPointer", kPending}, "[]", "invalid length 0, expected struct PendingPointer with 1 element at line 1 column 2"},
      {{"SignedManifest", kSigned}, R"({"payload":{},"comment":1})",
       "unknown field `comment`, expected `payload` or `signature` at line 1 column 23"},
      {{"Empty", {}}, R"({"a":1})", "unknown field `a`, there are no fields at line 1 column 4"},
      {{"Empty", {}}, "[]", "ok"},
      {{"TrialPointer", kTrial}, R"({"version":"1","backup":"b"})", "ok"},
      {{"TrialPointer", kTrial}, R"({"backup":"b"})", "missing field `version` at line 1 column 14"},
      // An optional member still counts in the array form.
      {{"TrialPointer", kTrial}, R"(["1"])", "invalid length 1, expected struct TrialPointer with 3 elements at line 1 column 5"},
      {{"TrialPointer", kTrial}, R"(["1",null,"b"])", "ok"},
      // Defaulted members first: a short array fails at the first member without a default.
      {{"DeltaRecord", kDelta}, "[]", "invalid length 2, expected struct DeltaRecord with 5 elements at line 1 column 2"},
      {{"DeltaRecord", kDelta}, R"([null,null,"t"])",
       "invalid length 3, expected struct DeltaRecord with 5 elements at line 1 column 15"},
      {{"DeltaRecord", kDelta}, R"({"operations":[],"target_sha256":"t"})",
       "missing field `target_bytes` at line 1 column 37"},
  };
  for (auto const& c : kCases) EXPECT_EQ(read_shape(c.input, c.shape), c.outcome) << c.input;
}

// Holds either variant: copy fills only offset and length, literal fills chunk as well. The
// variant starts at 0, which is also the index of copy, so the number means something only after
// an "ok".
struct Operation {
  std::size_t variant = 0;
  std::string chunk;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// The same name has different indexes in the two tables: offset is 0 for copy but 1 for literal.
constexpr Field kCopyFields[] = {{"offset"}, {"length"}};
constexpr Field kLiteralFields[] = {{"chunk"}, {"offset"}, {"length"}};
// The order here fixes the variant number that read_tagged returns: 0 for copy, 1 for literal.
constexpr RecordShape kVariants[] = {{"copy", kCopyFields}, {"literal", kLiteralFields}};
constexpr TaggedShape kOperation{"DeltaOperation", "kind", kVariants};

std::string read_operation(std::string_view text, Operation& op) {
  return read_document(text, [&](Cursor& cursor) -> ReadStatus {
    auto variant = cursor.read_tagged(kOperation, [&](std::size_t which, std::size_t field, Cursor& value) {
      // Going back from index to name lets one callback serve both variants, since a bare index
      // would mean different members in each.
      std::string_view name = kVariants[which].fields[field].name;
      if (name == "chunk") return store(value.read_string(), op.chunk);
      // Both arms of the conditional are lvalues of one type, so the result refers to the chosen
      // member itself and store writes straight into the record.
      return store(value.read_u64(), name == "offset" ? op.offset : op.length);
    });
    // The variant arrives as the result of the whole read, after the member callbacks have run. A
    // failed read passes its error on and leaves op.variant alone, though members read earlier may
    // already be set.
    return store(std::move(variant), op.variant);
  });
}

TEST(JsonRecord, ReadsTaggedRecordsWithTheTagAnywhere) {
  Operation copy;
  // With the tag last, offset and length come before it is known which table they belong to, so
  // they can be matched only once kind has been seen.
  EXPECT_EQ(read_operation(R"({"offset":3,"length":4,"kind":"copy"})", copy), "ok");
  EXPECT_EQ(copy.variant, 0u);
  EXPECT_EQ(copy.offset, 3u);
  EXPECT_EQ(copy.length, 4u);

  Operation literal;
  EXPECT_EQ(read_operation(R"({"length":2,"kind":"literal","chunk":"c\u0041","offset":1})", literal), "ok");
  EXPECT_EQ(literal.variant, 1u);
  EXPECT_EQ(literal.chunk, "cA");
  EXPECT_EQ(literal.offset, 1u);
  EXPECT_EQ(literal.length, 2u);

  // Errors in members that stand before the tag still point at their own place: the -1 in
  // `{"length":-1,"kind":"copy",...` is reported at column 12, not where the tag was found. The
  // tag is not among the expected names when a member is unknown, yet it may be neither repeated
  // nor left out. An array is refused at column 0, before any byte is taken, as this form has no
  // positional reading.
  constexpr Case kCases[] = {
      {R"({"kind":"copy","offset":0,"length":4,"chunk":"a"})",
       "unknown field `chunk`, expected `offset` or `length` at line 1 column 44"},
      {R"({"kind":"literal","offset":0,"length":4,"size":1})",
       "unknown field `size`, expected one of `chunk`, `offset`, `length` at line 1 column 46"},
      {R"({"kind":"move"})", "unknown variant `move`, expected `copy` or `literal` at line 1 column 14"},
      {R"({"offset":0,"length":4})", "missing field `kind` at line 1 column 23"},
      {R"({"kind":"copy","offset":0,"kind":"copy","length":4})", "duplicate field `kind` at line 1 column 32"},
      {R"({"kind":1,"offset":0,"length":4})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"copy","offset":0})", "missing field `length` at line 1 column 26"},
      {R"({"offset":0,"offset":1,"kind":"copy","length":2})", "duplicate field `offset` at line 1 column 20"},
      {R"({"length":-1,"kind":"copy","offset":0})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"kind":"copy","offset":0,"length":4,})", "trailing comma at line 1 column 38"},
      {R"({"offset":[1,],"kind":"copy","length":4})", "trailing comma at line 1 column 14"},
      {R"(["copy",0,4])", "invalid type: sequence, expected internally tagged enum DeltaOperation at line 1 column 0"},
  };
  for (auto const& c : kCases) {
    Operation op;
    EXPECT_EQ(read_operation(c.input, op), c.outcome) << c.input;
  }
}

TEST(JsonRecord, MapsKeepTheLaterOfRepeatedKeys) {
  std::map<std::string, FileRecord> files;
  auto read_files = [&](Cursor& cursor) {
    return cursor.read_map([&](std::string_view path, Cursor& value) -> ReadStatus {
      // Made anew for each entry, so that a defaulted member cannot carry over from the previous
      // one.
      FileRecord record;
      MB_TRY(read_file_record(value, record));
      // Assigning is what makes the later entry win; a plain insert would keep the first. For "b"
      // the record x, 1 is replaced by z, 3, true. The key is a view, so the map gets its own
      // string.
      files.insert_or_assign(std::string(path), record);
      return {};
    });
  };
  EXPECT_EQ(read_document(R"({"b":["x",1],"a":{"sha256":"y","bytes":2},"b":["z",3,true]})", read_files), "ok");
  // Checked before the lookups below, because operator[] on a map would create a missing entry
  // instead of failing.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["a"].sha256, "y");
  EXPECT_EQ(files["b"].sha256, "z");
  EXPECT_TRUE(files["b"].executable);

  constexpr Case kCases[] = {
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"a":["x"]})", "invalid length 1, expected struct FileRecord with 3 elements at line 1 column 10"},
      {"{}", "ok"},
  };
  // The map still holds entries from the read above; these cases compare only the outcome text.
  for (auto const& c : kCases) EXPECT_EQ(read_document(c.input, read_files), c.outcome) << c.input;
}

TEST(JsonRecord, NestedRecordsCountTowardsTheDepthLimit) {
  // Static storage is needed because the constant shape below refers to this array.
  static constexpr Field kInner[] = {{"inner", Presence::optional}};
  static constexpr RecordShape kNested{"Nested", kInner};
  // Each level is a record whose only member holds the next level.
  std::string text;
  // Each opening is 9 bytes, so the brace of level 128 is byte 127 * 9 + 1 = 1144, the column in
  // the expected error. Thus 127 levels pass and the next one is refused.
  for (int i = 0; i < 128; ++i) text += R"({"inner":)";
  text += "null";
  for (int i = 0; i < 128; ++i) text += "}";
  // A lambda cannot name itself, so it reaches its own wrapper through this pointer. It has to be
  // set before the read starts, since the first nested level already follows it.
  FieldReader const* self = nullptr;
  auto descend = [&](std::size_t, Cursor& value) -> ReadStatus {
    auto is_null = value.read_null();
    if (!is_null) return unexpected(is_null.error());
    // A null ends the descent; otherwise the value has not been used up and is read as the next
    // level with the same callback.
    return *is_null ? ReadStatus{} : value.read_record(kNested, *self);
  };
  FieldReader reader(descend);
  self = &reader;
  EXPECT_EQ(read_document(text, [&](Cursor& cursor) { return cursor.read_record(kNested, reader); }),
            "recursion limit exceeded at line 1 column 1144");
}

}  // namespace
}  // namespace mb::json
