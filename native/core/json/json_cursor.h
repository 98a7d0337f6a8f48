// Streaming, typed reading of JSON text: one value at a time, without
// building a tree unless asked (read_value).
//
// Every read skips leading whitespace first and fails with the reader's
// messages (core/json_reader.h) plus these type messages:
//   "invalid type: <found>, expected <expected>"
//   "invalid value: <found>, expected <expected>"
// where <found> is one of: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map
// and <expected> is one of: u64, u32, f64, a string, a boolean, a sequence,
// a map, struct <Name>, internally tagged enum <Name>, variant identifier.
// A negative integer, or a u32 above its range, is "invalid value"; any other
// mismatch (a fraction, an exponent, an integer beyond 64 bits) is
// "invalid type".
//
// Records (read_record) follow these rules:
//   - object form: members in any order; an undefined name fails at once with
//     "unknown field `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
//     ("there are no fields" for a record without members); a repeated one
//     with "duplicate field `x`", both before the value is read; after "}"
//     the first required member missing in declared order gives
//     "missing field `x`".
//   - array form: values in declared order; when it ends early, the first
//     member that is not `defaulted` fails with "invalid length N, expected
//     struct Name with K elements" ("1 element"); extra values give
//     "trailing characters" ("trailing comma" for a lone comma before "]").
// The callback reads the member's value (exactly one value) with the typed
// reads; null handling of optional members is the callback's (read_null).
//
// The cursor keeps a depth count across nested reads: read_array, read_map,
// read_record and read_tagged enter one level each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/function_ref.h"
#include "core/json/json_error.h"
#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "core/result.h"

namespace mb::json {

enum class Presence : std::uint8_t {
  required,   // object and array form need it
  optional,   // object form: absent means none; array form still needs it
  defaulted,  // absent (or missing at the end of an array) takes the default
};

struct Field {
  std::string_view name;
  Presence presence = Presence::required;
};

// A record: its name (for "struct Name") and members in declared order.
// At most 64 members.
struct RecordShape {
  std::string_view name;
  std::span<Field const> fields;
};

// An internally tagged record: an object whose `tag` member names the
// variant; the tag may stand anywhere among the members.
struct TaggedShape {
  std::string_view name;  // for "internally tagged enum Name"
  std::string_view tag;   // e.g. "kind"
  std::span<RecordShape const> variants;  // each variant's name is its tag value
};

class Cursor;
using ReadStatus = Result<void, ReadError>;
using ElementReader = FunctionRef<ReadStatus(Cursor&)>;
// The key view lives until the callback returns.
using EntryReader = FunctionRef<ReadStatus(std::string_view key, Cursor&)>;
using FieldReader = FunctionRef<ReadStatus(std::size_t field, Cursor&)>;
using VariantFieldReader = FunctionRef<ReadStatus(std::size_t variant, std::size_t field, Cursor&)>;

class Cursor {
 public:
  explicit Cursor(std::string_view text, std::size_t depth_limit = kDefaultDepthLimit)
      : text_(text), depth_limit_(depth_limit) {}

  // Scalars.
  Result<std::uint64_t, ReadError> read_u64();
  Result<std::uint32_t, ReadError> read_u32();
  // Any JSON number, as a 64-bit float.
  Result<double, ReadError> read_f64();
  Result<bool, ReadError> read_bool();
  // The string's text; the view lives until the next read on this cursor.
  Result<std::string_view, ReadError> read_str();
  Result<std::string, ReadError> read_string();
  // True (and consumed) when the next value is null; false leaves it unread.
  Result<bool, ReadError> read_null();

  // Generic values. read_value builds a tree; skip and read_raw check the
  // syntax only, iteratively, and honour the depth limit (kNoDepthLimit
  // lets them pass any depth).
  Result<Value, ReadError> read_value();
  ReadStatus skip();
  // The exact bytes of the next value (no surrounding whitespace).
  Result<std::string_view, ReadError> read_raw();

  // Containers.
  ReadStatus read_array(ElementReader element);
  // An object of any keys ("invalid type: ..., expected a map" otherwise).
  ReadStatus read_map(EntryReader entry);
  ReadStatus read_record(RecordShape const& shape, FieldReader field);
  // Returns the index of the variant that was read. Members are checked only
  // after the whole object has been scanned: "missing field `tag`",
  // "duplicate field `tag`", "unknown variant `s`, expected ..." and the
  // variant's record rules (object form only).
  Result<std::size_t, ReadError> read_tagged(TaggedShape const& shape, VariantFieldReader field);

  // After the document: only whitespace may remain ("trailing characters").
  ReadStatus finish();

  // An error at the current position, for callers' own checks.
  ReadError error(std::string message) const;
  // "invalid type: <next value>, expected <expected>"; consumes that value.
  ReadError invalid_type(std::string_view expected);

  std::size_t offset() const { return pos_; }
  std::size_t depth() const { return depth_; }
  std::string_view text() const { return text_; }

 private:
  friend class CursorAccess;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t depth_limit_;
  std::string scratch_;  // unescaped string text when escapes are present
};

}  // namespace mb::json
