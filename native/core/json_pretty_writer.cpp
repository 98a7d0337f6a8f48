/*
 * Writes JSON as indented text and hands each piece to sink_ as soon as it is ready. open_ has one
 * flag per open container, true once that container has a member; before_value() and key() read it
 * to choose between a plain line break and a comma with one. Every value starts with
 * before_value(), which writes nothing after a key, so the value stays on the key's line. piece_
 * is a shared buffer, so its content has to reach put() before the next step refills it.
 */
#include <charconv>

#include "core/json_writer.h"

namespace mb::json {

Result<void, Error> PrettyWriter::put(std::string_view piece) { return sink_(piece); }

// The separator and line break that go before an element of an array.
Result<void, Error> PrettyWriter::before_value() {
  if (after_key_ || open_.empty()) {
    after_key_ = false;
    return {};
  }
  piece_ = open_.back() ? ",\n" : "\n";
  piece_.append(level() * 2, ' ');
  open_.back() = true;
  return put(piece_);
}

Result<void, Error> PrettyWriter::key(std::string_view name) {
  piece_ = !open_.empty() && open_.back() ? ",\n" : "\n";
  piece_.append(level() * 2, ' ');
  if (!open_.empty()) open_.back() = true;
  MB_TRY(put(piece_));
  piece_.clear();
  append_escaped(name, piece_);
  piece_ += ": ";
  after_key_ = true;
  return put(piece_);
}

Result<void, Error> PrettyWriter::begin_object() {
  MB_TRY(before_value());
  open_.push_back(false);
  return put("{");
}

Result<void, Error> PrettyWriter::begin_array() {
  MB_TRY(before_value());
  open_.push_back(false);
  return put("[");
}

Result<void, Error> PrettyWriter::close(char bracket) {
  // Read before the pop removes it. A container without members gets no line break, so an empty
  // object comes out as `{}`.
  bool const had_members = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (had_members) {
    piece_.assign(1, '\n');
    piece_.append(level() * 2, ' ');
    MB_TRY(put(piece_));
  }
  return put(std::string_view(&bracket, 1));
}

Result<void, Error> PrettyWriter::end_object() { return close('}'); }
Result<void, Error> PrettyWriter::end_array() { return close(']'); }

Result<void, Error> PrettyWriter::null() {
  MB_TRY(before_value());
  return put("null");
}

Result<void, Error> PrettyWriter::boolean(bool flag) {
  MB_TRY(before_value());
  return put(flag ? "true" : "false");
}

Result<void, Error> PrettyWriter::unsigned_integer(std::uint64_t number) {
  MB_TRY(before_value());
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  return put(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

Result<void, Error> PrettyWriter::string(std::string_view text) {
  MB_TRY(before_value());
  piece_.clear();
  append_escaped(text, piece_);
  return put(piece_);
}

Result<void, Error> PrettyWriter::value(Value const& value) {
  // Recurses once per nesting level, so a tree's depth costs call stack here.
  if (value.kind() == Kind::array && !value.array().empty()) {
    MB_TRY(begin_array());
    for (auto const& item : value.array()) MB_TRY(this->value(item));
    return end_array();
  }
  if (value.kind() == Kind::object && !value.object().empty()) {
    MB_TRY(begin_object());
    for (auto const& [name, member] : value.object()) {
      MB_TRY(key(name));
      MB_TRY(this->value(member));
    }
    return end_object();
  }
  // Scalars and empty containers end up here.
  MB_TRY(before_value());
  piece_.clear();
  append_compact(value, piece_);
  return put(piece_);
}

}  // namespace mb::json
