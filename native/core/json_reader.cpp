// The iterative walk over one JSON value, shared by the tree builder
// (read_value, parse) and the checker (skip, read_raw): the input's nesting
// lives in a heap stack, never in the call stack.
#include "core/json_reader.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/json_cursor.h"
#include "core/json_lexer.h"

namespace mb::json {

namespace {

using lexer::error_at;

// On success `pos` stands just past the colon; whitespace before the value is left to the caller's
// next step.
Result<void, ReadError> expect_colon(std::string_view text, std::size_t& pos) {
  pos = lexer::skip_space(text, pos);
  if (pos >= text.size()) return unexpected(error_at(text, text.size(), lexer::kEofObject));
  if (text[pos] != ':') return unexpected(error_at(text, pos + 1, lexer::kExpectedColon));
  ++pos;
  return {};
}

// Walks one value starting at `pos` (whitespace allowed before it). `depth`
// containers are already open around it; a container at level `limit` fails.
template <class Handler>
Result<void, ReadError> walk(std::string_view text, std::size_t& pos, std::size_t depth, std::size_t limit,
                             Handler& handler) {
  std::size_t const size = text.size();
  std::string open;  // '[' or '{' per open container; short ones need no allocation
  for (;;) {
    pos = lexer::skip_space(text, pos);
    if (pos >= size) return unexpected(error_at(text, size, lexer::kEofValue));
    char const c = text[pos];
    switch (c) {
      case '[':
      case '{': {
        // Checked before looking inside, so empty containers count too. With depth 0 and limit 3,
        // `[[` passes (1 and 2 are below 3) and a third bracket fails (0 + 2 + 1 >= 3).
        if (depth + open.size() + 1 >= limit) return unexpected(error_at(text, pos + 1, lexer::kRecursionLimit));
        pos = lexer::skip_space(text, pos + 1);
        if (c == '[') {
          if (pos >= size) return unexpected(error_at(text, size, lexer::kEofList));
          if (text[pos] == ']') {
            ++pos;
            handler.empty_array();
            break;
          }
          // Not empty: `pos` already stands on the first element, which the next round of the
          // outer loop reads.
          handler.begin_array();
          open.push_back('[');
          continue;
        }
        if (pos >= size) return unexpected(error_at(text, size, lexer::kEofObject));
        if (text[pos] == '}') {
          ++pos;
          handler.empty_object();
          break;
        }
        if (text[pos] != '"') return unexpected(error_at(text, pos + 1, lexer::kKeyMustBeString));
        // Has to come before the first key: Builder notes the height of its member stack here, and
        // key() then pushes a member above that mark.
        handler.begin_object();
        open.push_back('{');
        MB_TRY(handler.key(text, pos));
        MB_TRY(expect_colon(text, pos));
        continue;
      }
      case '"':
        MB_TRY(handler.string(text, pos));
        break;
      case 't':
        MB_TRY(lexer::scan_literal(text, pos, "true"));
        handler.boolean(true);
        break;
      case 'f':
        MB_TRY(lexer::scan_literal(text, pos, "false"));
        handler.boolean(false);
        break;
      case 'n':
        MB_TRY(lexer::scan_literal(text, pos, "null"));
        handler.null();
        break;
      default:
        if (c != '-' && !lexer::is_digit(c)) return unexpected(error_at(text, pos + 1, lexer::kExpectedValue));
        MB_TRY(handler.number(text, pos));
        break;
    }
    // A value is complete: close containers until one wants another value.
    for (;;) {
      // With no container open, the value that just ended is the one asked for. `pos` stays right
      // behind it, and whatever follows is not looked at.
      if (open.empty()) return {};
      pos = lexer::skip_space(text, pos);
      bool const in_array = open.back() == '[';
      if (pos >= size) return unexpected(error_at(text, size, in_array ? lexer::kEofList : lexer::kEofObject));
      char const next = text[pos];
      if (next == ',') {
        pos = lexer::skip_space(text, pos + 1);
        if (pos >= size) return unexpected(error_at(text, size, lexer::kEofValue));
        // A closing bracket right after a comma gets its own error: `[1,]` fails at position 4,
        // the bracket counted from 1.
        if (text[pos] == (in_array ? ']' : '}')) return unexpected(error_at(text, pos + 1, lexer::kTrailingComma));
        if (!in_array) {
          if (text[pos] != '"') return unexpected(error_at(text, pos + 1, lexer::kKeyMustBeString));
          MB_TRY(handler.key(text, pos));
          MB_TRY(expect_colon(text, pos));
        }
        // Leaves the inner loop only; the outer one then reads the value that has to follow the
        // comma.
        break;
      }
      if (next == (in_array ? ']' : '}')) {
        ++pos;
        open.pop_back();
        if (in_array) {
          handler.end_array();
        } else {
          handler.end_object();
        }
        // The closed container is itself a complete value for its parent, so the search for a
        // comma or bracket goes on: `]]` closes two levels without a round of the outer loop.
        continue;
      }
      // The wrong kind of bracket lands here too: `[1}` reports kExpectedListEnd.
      return unexpected(error_at(text, pos + 1, in_array ? lexer::kExpectedListEnd : lexer::kExpectedObjectEnd));
    }
  }
}

// Checks syntax only.
struct Checker {
  // Only fills the buffer parameter of scan_string; nothing here reads it.
  std::string unused;
  void empty_array() {}
  void empty_object() {}
  void begin_array() {}
  void begin_object() {}
  void end_array() {}
  void end_object() {}
  void boolean(bool) {}
  void null() {}
  Result<void, ReadError> key(std::string_view text, std::size_t& pos) { return string(text, pos); }
  Result<void, ReadError> string(std::string_view text, std::size_t& pos) {
    auto scanned = lexer::scan_string<false>(text, pos, unused);
    if (!scanned) return unexpected(std::move(scanned).error());
    return {};
  }
  Result<void, ReadError> number(std::string_view text, std::size_t& pos) { return lexer::skip_number(text, pos); }
};

// Builds the tree. Elements of open arrays and members of open objects wait
// on two shared stacks and move into their container, sized once, when it closes.
struct Builder {
  std::string& scratch;
  std::vector<Value> values;
  std::vector<Object::Member> members;
  // One entry per open container: the size that `values` (for '[') or `members` (for '{') had when
  // it opened. `kinds` grows and shrinks in step and tells which of the two stacks is meant.
  std::vector<std::size_t> starts;
  std::vector<char> kinds;
  Value result;

  // Delivers a finished value to what encloses it: the result, the innermost open array, or the
  // member whose key came last. That member is on top of its stack because a nested object takes
  // its own members off before it is put.
  void put(Value value) {
    if (kinds.empty()) {
      result = std::move(value);
    } else if (kinds.back() == '[') {
      values.push_back(std::move(value));
    } else {
      members.back().second = std::move(value);
    }
  }
  void empty_array() { put(Array{}); }
  void empty_object() { put(Object{}); }
  void begin_array() {
    kinds.push_back('[');
    starts.push_back(values.size());
  }
  void begin_object() {
    kinds.push_back('{');
    starts.push_back(members.size());
  }
  void end_array() {
    // For `[1,[2,3]]` the inner array starts at 1: `values` is 1, 2, 3 when it closes, 2 and 3
    // move out, and 1 stays for the outer array.
    auto first = values.begin() + static_cast<std::ptrdiff_t>(starts.back());
    Array items(std::make_move_iterator(first), std::make_move_iterator(values.end()));
    values.erase(first, values.end());
    // Both stacks are popped before put(), which looks at kinds.back() to find the parent;
    // otherwise the closed array would pass for its own parent.
    starts.pop_back();
    kinds.pop_back();
    put(Value(std::move(items)));
  }
  void end_object() {
    auto first = members.begin() + static_cast<std::ptrdiff_t>(starts.back());
    // Still in input order and possibly with repeated names; from_unsorted() sorts them and
    // settles the repeats.
    std::vector<Object::Member> taken(std::make_move_iterator(first), std::make_move_iterator(members.end()));
    members.erase(first, members.end());
    starts.pop_back();
    kinds.pop_back();
    put(Value(Object::from_unsorted(std::move(taken))));
  }
  void boolean(bool flag) { put(Value(flag)); }
  void null() { put(Value()); }
  Result<void, ReadError> key(std::string_view text, std::size_t& pos) {
    auto name = lexer::scan_string<true>(text, pos, scratch);
    if (!name) return unexpected(std::move(name).error());
    // The scanned text may lie in `scratch`, which the next string reuses, so the name is copied.
    // The value stays null until put() fills it.
    members.emplace_back(std::string(*name), Value());
    return {};
  }
  Result<void, ReadError> string(std::string_view text, std::size_t& pos) {
    auto content = lexer::scan_string<true>(text, pos, scratch);
    if (!content) return unexpected(std::move(content).error());
    put(Value(std::string(*content)));
    return {};
  }
  Result<void, ReadError> number(std::string_view text, std::size_t& pos) {
    auto number = lexer::scan_number(text, pos);
    if (!number) return unexpected(std::move(number).error());
    switch (number->type) {
      case lexer::Number::Class::unsigned_integer: put(Value(number->u)); break;
      case lexer::Number::Class::signed_integer: put(Value(number->i)); break;
      case lexer::Number::Class::floating: put(Value(number->d)); break;
    }
    return {};
  }
};

}  // namespace

Result<Value, ReadError> Cursor::read_value() {
  Builder builder{scratch_, {}, {}, {}, {}, {}};
  // A tree is capped at kDefaultDepthLimit even when the cursor allows more, because code that
  // handles trees, such as PrettyWriter::value(), recurses once per level.
  MB_TRY(walk(text_, pos_, depth_, std::min(depth_limit_, kDefaultDepthLimit), builder));
  return std::move(builder.result);
}

// Checks and passes one value without building it, under the cursor's full depth limit; walk()
// keeps the nesting in a string, so depth costs no call stack.
ReadStatus Cursor::skip() {
  Checker checker;
  return walk(text_, pos_, depth_, depth_limit_, checker);
}

Result<std::string_view, ReadError> Cursor::read_raw() {
  // Skipped first so that the view starts on the value itself: for ` [1, 2] ,` start is 1, pos_
  // ends at 7 and the result is `[1, 2]`. The view points into the cursor's text, so it is good
  // only as long as that text is.
  pos_ = lexer::skip_space(text_, pos_);
  std::size_t const start = pos_;
  MB_TRY(skip());
  return text_.substr(start, pos_ - start);
}

ReadStatus Cursor::finish() {
  pos_ = lexer::skip_space(text_, pos_);
  if (pos_ < text_.size()) return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingCharacters));
  return {};
}

Result<Value, ReadError> parse(std::string_view text, std::size_t depth_limit) {
  Cursor cursor(text, depth_limit);
  auto value = cursor.read_value();
  if (!value) return value;
  // Reading stops right behind the first value, so this is what rejects `1 2`, with the error at
  // position 3.
  MB_TRY(cursor.finish());
  return value;
}

}  // namespace mb::json
