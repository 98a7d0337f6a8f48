/*
 * Streams JSON to a sink piece by piece, with line breaks and two spaces per level. `open_` keeps
 * one flag per open container, telling whether it already has an element, which decides both the
 * comma and the line break before its closing bracket. Inside an object, key() must come before
 * each value: it writes the separator and sets `after_key_`, so the value stays on its line.
 */
#include <charconv>

#include "core/json/json_writer.h"

namespace mb::json {

// Past the first failure the layout is still followed, so the open
// containers stay counted, but no piece reaches the sink.
PrettyWriter::Status const& PrettyWriter::put(std::string_view piece) {
  // The first failure is kept and returned from then on, so a caller may check only the last call.
  if (status_) status_ = sink_(piece);
  return status_;
}

// The separator and line break that go before an element of an array.
void PrettyWriter::before_value() {
  if (after_key_ || open_.empty()) {
    after_key_ = false;
    return;
  }
  // No comma goes before the first element; the flag set below brings one before the next.
  piece_ = open_.back() ? ",\n" : "\n";
  piece_.append(level() * 2, ' ');
  open_.back() = true;
  put(piece_);
}

PrettyWriter::Status const& PrettyWriter::key(std::string_view name) {
  piece_ = !open_.empty() && open_.back() ? ",\n" : "\n";
  piece_.append(level() * 2, ' ');
  if (!open_.empty()) open_.back() = true;
  put(piece_);
  // The separator has gone to the sink, so the buffer can be reused for the name.
  piece_.clear();
  append_escaped(name, piece_);
  piece_ += ": ";
  after_key_ = true;
  return put(piece_);
}

PrettyWriter::Status const& PrettyWriter::begin_object() {
  // Must run before the push: the separator belongs to the enclosing container.
  before_value();
  open_.push_back(false);
  return put("{");
}

PrettyWriter::Status const& PrettyWriter::begin_array() {
  before_value();
  open_.push_back(false);
  return put("[");
}

PrettyWriter::Status const& PrettyWriter::close(char bracket) {
  bool const had_members = !open_.empty() && open_.back();
  // Popped before the indent is computed, so the closing bracket lines up with its container's own
  // line. An empty container closes directly, as "[]".
  if (!open_.empty()) open_.pop_back();
  if (had_members) {
    piece_.assign(1, '\n');
    piece_.append(level() * 2, ' ');
    put(piece_);
  }
  return put(std::string_view(&bracket, 1));
}

PrettyWriter::Status const& PrettyWriter::end_object() { return close('}'); }
PrettyWriter::Status const& PrettyWriter::end_array() { return close(']'); }

PrettyWriter::Status const& PrettyWriter::null() {
  before_value();
  return put("null");
}

PrettyWriter::Status const& PrettyWriter::boolean(bool flag) {
  before_value();
  return put(flag ? "true" : "false");
}

PrettyWriter::Status const& PrettyWriter::unsigned_integer(std::uint64_t number) {
  before_value();
  // Enough for the 20 digits of the largest value, so to_chars cannot fail.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  return put(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

PrettyWriter::Status const& PrettyWriter::string(std::string_view text) {
  before_value();
  piece_.clear();
  append_escaped(text, piece_);
  return put(piece_);
}

// Recurses once per nesting level. Empty containers skip the layout and go through append_compact
// with the scalars.
PrettyWriter::Status const& PrettyWriter::value(Value const& value) {
  if (value.kind() == Kind::array && !value.array().empty()) {
    begin_array();
    for (auto const& item : value.array()) this->value(item);
    return end_array();
  }
  if (value.kind() == Kind::object && !value.object().empty()) {
    begin_object();
    for (auto const& [name, member] : value.object()) {
      key(name);
      this->value(member);
    }
    return end_object();
  }
  before_value();
  // before_value may have left its separator in the buffer.
  piece_.clear();
  append_compact(value, piece_);
  return put(piece_);
}

}  // namespace mb::json
