// Typed reads of single values and the containers around them.
#include "core/json/json_cursor.h"

#include <limits>

#include "core/json/json_lexer.h"

namespace mb::json {

namespace {

using lexer::error_at;
using lexer::peek_value;

std::string type_message(std::string_view found, std::string_view expected) {
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return message;
}

// For a number of the right general kind that the target cannot hold, such as -5 for a u64;
// type_message is for a value of another kind.
std::string value_message(std::string_view found, std::string_view expected) {
  std::string message = "invalid value: ";
  message += found;
  message += ", expected ";
  message += expected;
  return message;
}

}  // namespace

ReadError Cursor::error(std::string message) const { return error_at(text_, pos_, std::move(message)); }

// Scans the offending value to describe it, so a malformed one, such as a broken literal or
// string, yields its syntax error instead of the type mismatch. Callers may have skipped
// whitespace already; skipping again then changes nothing.
ReadError Cursor::invalid_type(std::string_view expected) {
  pos_ = lexer::skip_space(text_, pos_);
  if (pos_ >= text_.size()) return error_at(text_, text_.size(), lexer::kEofValue);
  std::string found;
  switch (text_[pos_]) {
    case 'n':
      if (auto ok = lexer::scan_literal(text_, pos_, "null"); !ok) return std::move(ok).error();
      found = "null";
      break;
    case 't':
      if (auto ok = lexer::scan_literal(text_, pos_, "true"); !ok) return std::move(ok).error();
      found = "boolean `true`";
      break;
    case 'f':
      if (auto ok = lexer::scan_literal(text_, pos_, "false"); !ok) return std::move(ok).error();
      found = "boolean `false`";
      break;
    case '"': {
      auto content = lexer::scan_string<true>(text_, pos_, scratch_);
      if (!content) return std::move(content).error();
      // The description is stored in `found` as a string of its own, because the content may be a
      // view into scratch_.
      found = lexer::describe_string(*content);
      break;
    }
    case '[':
      // Containers are named from their opening bracket alone: pos_ stays on it and the contents
      // are not checked.
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      char c = text_[pos_];
      // No JSON value starts with this character, so this is a syntax error and `expected` plays
      // no part. It is placed one past the character, while pos_ itself stays.
      if (c != '-' && !lexer::is_digit(c)) return error_at(text_, pos_ + 1, lexer::kExpectedValue);
      auto number = lexer::scan_number(text_, pos_);
      if (!number) return std::move(number).error();
      found = lexer::describe_number(*number);
    }
  }
  // After a scalar pos_ is already behind the value, so the error points at its end; for a
  // container it points at the bracket.
  return error(type_message(found, expected));
}

namespace {

bool starts_number(char c) { return c == '-' || lexer::is_digit(c); }

}  // namespace

// Values that do not start like a number go to invalid_type, which scans them itself. Numbers are
// scanned here and then sorted by class: 5 is returned, -5 gives "invalid value", and 1.5 leaves
// the switch and gives "invalid type".
Result<std::uint64_t, ReadError> Cursor::read_u64() {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (!starts_number(*c)) return unexpected(invalid_type("u64"));
  auto number = lexer::scan_number(text_, pos_);
  if (!number) return unexpected(std::move(number).error());
  switch (number->type) {
    case lexer::Number::Class::unsigned_integer: return number->u;
    case lexer::Number::Class::signed_integer:
      return unexpected(error(value_message(lexer::describe_number(*number), "u64")));
    case lexer::Number::Class::floating: break;
  }
  return unexpected(error(type_message(lexer::describe_number(*number), "u64")));
}

Result<std::uint32_t, ReadError> Cursor::read_u32() {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (!starts_number(*c)) return unexpected(invalid_type("u32"));
  auto number = lexer::scan_number(text_, pos_);
  if (!number) return unexpected(std::move(number).error());
  switch (number->type) {
    case lexer::Number::Class::unsigned_integer:
      // 4294967295 still fits; 4294967296 falls through to the case below and is reported as
      // "invalid value", just like a negative integer.
      if (number->u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(number->u);
      [[fallthrough]];
    case lexer::Number::Class::signed_integer:
      return unexpected(error(value_message(lexer::describe_number(*number), "u32")));
    case lexer::Number::Class::floating: break;
  }
  return unexpected(error(type_message(lexer::describe_number(*number), "u32")));
}

Result<double, ReadError> Cursor::read_f64() {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (!starts_number(*c)) return unexpected(invalid_type("f64"));
  auto number = lexer::scan_number(text_, pos_);
  if (!number) return unexpected(std::move(number).error());
  switch (number->type) {
    // Integers beyond 2^53 in magnitude may be rounded here: 9007199254740993 becomes
    // 9007199254740992.
    case lexer::Number::Class::unsigned_integer: return static_cast<double>(number->u);
    case lexer::Number::Class::signed_integer: return static_cast<double>(number->i);
    case lexer::Number::Class::floating: break;
  }
  return number->d;
}

Result<bool, ReadError> Cursor::read_bool() {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (*c == 't' || *c == 'f') {
    // The first letter decides which literal is required, so "tru" fails as a broken literal and
    // not as a type mismatch.
    bool const flag = *c == 't';
    MB_TRY(lexer::scan_literal(text_, pos_, flag ? "true" : "false"));
    return flag;
  }
  return unexpected(invalid_type("a boolean"));
}

Result<std::string_view, ReadError> Cursor::read_str() {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (*c != '"') return unexpected(invalid_type("a string"));
  // The view may point into scratch_, which a later string scan on this cursor reuses; callers
  // that need the text longer use read_string, which copies it.
  return lexer::scan_string<true>(text_, pos_, scratch_);
}

Result<std::string, ReadError> Cursor::read_string() {
  auto view = read_str();
  if (!view) return unexpected(std::move(view).error());
  return std::string(*view);
}

Result<bool, ReadError> Cursor::read_null() {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  // Any other first character is not an error: the value stays unread, so a caller can try null
  // first and then use the typed read. Once an "n" is seen, the whole literal must follow.
  if (*c != 'n') return false;
  MB_TRY(lexer::scan_literal(text_, pos_, "null"));
  return true;
}

}  // namespace mb::json
