// JSON text output: the one string escaper, compact and pretty writers of
// Values, and a streaming pretty writer for records written member by member.
//
// Escapes (all writers): \" and \\; U+0008, U+0009, U+000A, U+000C, U+000D
// as \b \t \n \f \r; other controls below U+0020 as \u00xx in lower case;
// everything else, "/" and U+007F included, as its UTF-8 bytes.
// Numbers: integers in plain decimal; floats in the shortest form that reads
// back as the same float, always with a fraction or exponent ("1.0");
// a non-finite float is written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/function_ref.h"
#include "core/json/json_value.h"
#include "core/result.h"

namespace mb::json {

// Appends the string between double quotes with the escapes above.
void append_escaped(std::string_view text, std::string& out);
void append_double(double number, std::string& out);

// No whitespace anywhere; object members in their (byte) order.
void append_compact(Value const& value, std::string& out);

// The compact layout of a container, for the compact and the canonical
// writers: `open`, each item through `write` with "," between them, `close`.
// Stops at the first item that `write` refuses.
template <class Items, class Write>
Result<void, Error> append_compact_items(char open, Items const& items, char close, std::string& out,
                                         Write const& write) {
  out.push_back(open);
  bool first = true;
  for (auto const& item : items) {
    if (!first) out.push_back(',');
    first = false;
    MB_TRY(write(item));
  }
  out.push_back(close);
  return {};
}
std::string to_compact(Value const& value);

// Two spaces per level, one member or element per line, ": " after names,
// "{}" / "[]" when empty. `level` is the number of containers open around
// the value (its first line is not indented). No final line feed.
void append_pretty(Value const& value, std::string& out, std::size_t level = 0);
// A whole document: the pretty text and one final line feed.
std::string to_pretty_document(Value const& value);

// Receives each piece of text the moment it is produced.
using Sink = FunctionRef<Result<void, Error>(std::string_view piece)>;

// The pretty layout, streamed: the caller opens containers, names members in
// its own order and writes values; separators and indentation are the
// writer's. The first failed piece is kept and nothing more reaches the sink,
// so a record is written as a plain sequence of calls and its outcome read
// once from status(). Every call also answers the status so far; it is a
// reference, so a plain sequence may drop it.
class PrettyWriter {
 public:
  using Status = Result<void, Error>;

  // `level`: containers already open around the first value written.
  // The sink is referenced, not copied: it must outlive the writer, so name a
  // lambda before passing it (a temporary would dangle).
  explicit PrettyWriter(Sink sink, std::size_t level = 0) : sink_(sink), base_level_(level) {}

  Status const& begin_object();
  Status const& end_object();
  Status const& begin_array();
  Status const& end_array();
  // Inside an object: the separator, line break, indent, name and ": ".
  Status const& key(std::string_view name);

  Status const& null();
  Status const& boolean(bool flag);
  Status const& unsigned_integer(std::uint64_t number);
  Status const& string(std::string_view text);
  // A whole Value in the pretty layout at the current level.
  Status const& value(Value const& value);

  // The first failure of the sink, or success when every piece got through.
  Status const& status() const { return status_; }

  // Containers open around the next value, base level included.
  std::size_t level() const { return base_level_ + open_.size(); }

 private:
  Status const& put(std::string_view piece);
  void before_value();
  Status const& close(char bracket);

  Sink sink_;
  std::size_t base_level_;
  std::vector<bool> open_;  // per open container: has it a member yet
  bool after_key_ = false;
  std::string piece_;
  Status status_;
};

}  // namespace mb::json
