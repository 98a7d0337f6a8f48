// The iterative walk over one JSON value, shared by the tree builder
// (read_value, parse) and the checker (skip, read_raw): the input's nesting
// lives in a heap stack, never in the call stack.
#include "core/json/json_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/json_cursor.h"
#include "core/json/json_lexer.h"

namespace mb::json {

namespace {

using lexer::error_at;

// The walk's steps return false after storing their error here, so that the
// common path carries no Result.
bool fail(ReadError& error, ReadError found) {
  error = std::move(found);
  return false;
}

template <class T>
bool passed(Result<T, ReadError>&& result, ReadError& error) {
  if (result) return true;
  error = std::move(result).error();
  return false;
}

inline bool expect_colon(std::string_view text, std::size_t& pos, ReadError& error) {
  if (pos < text.size() && text[pos] == ':') {  // the usual layout, checked inline
    ++pos;
    return true;
  }
  pos = lexer::skip_space(text, pos);
  if (pos >= text.size()) return fail(error, error_at(text, text.size(), lexer::kEofObject));
  if (text[pos] != ':') return fail(error, error_at(text, pos + 1, lexer::kExpectedColon));
  ++pos;
  return true;
}

// A whole literal compares at once; scan_literal finds where a broken one breaks.
inline bool literal(std::string_view text, std::size_t& pos, std::string_view word, ReadError& error) {
  if (text.size() - pos >= word.size() && std::memcmp(text.data() + pos, word.data(), word.size()) == 0) {
    pos += word.size();
    return true;
  }
  return passed(lexer::scan_literal(text, pos, word), error);
}

// Walks one value starting at `pos` (whitespace allowed before it). `depth`
// containers are already open around it; a container at level `limit` fails.
template <class Handler>
bool walk_value(std::string_view text, std::size_t& pos, std::size_t depth, std::size_t limit, Handler& handler,
                ReadError& error) {
  std::size_t const size = text.size();
  std::string open;  // '[' or '{' per open container; short ones need no allocation
  for (;;) {
    pos = lexer::skip_space(text, pos);
    if (pos >= size) return fail(error, error_at(text, size, lexer::kEofValue));
    char const c = text[pos];
    switch (c) {
      case '[':
      case '{': {
        if (depth + open.size() + 1 >= limit) return fail(error, error_at(text, pos + 1, lexer::kRecursionLimit));
        pos = lexer::skip_space(text, pos + 1);
        if (c == '[') {
          if (pos >= size) return fail(error, error_at(text, size, lexer::kEofList));
          if (text[pos] == ']') {
            ++pos;
            handler.empty_array();
            break;
          }
          handler.begin_array();
          open.push_back('[');
          continue;
        }
        if (pos >= size) return fail(error, error_at(text, size, lexer::kEofObject));
        if (text[pos] == '}') {
          ++pos;
          handler.empty_object();
          break;
        }
        if (text[pos] != '"') return fail(error, error_at(text, pos + 1, lexer::kKeyMustBeString));
        handler.begin_object();
        open.push_back('{');
        if (!handler.key(pos, error) || !expect_colon(text, pos, error)) return false;
        continue;
      }
      case '"':
        if (!handler.string(pos, error)) return false;
        break;
      case 't':
        if (!literal(text, pos, "true", error)) return false;
        handler.boolean(true);
        break;
      case 'f':
        if (!literal(text, pos, "false", error)) return false;
        handler.boolean(false);
        break;
      case 'n':
        if (!literal(text, pos, "null", error)) return false;
        handler.null();
        break;
      default:
        if (c != '-' && !lexer::is_digit(c)) return fail(error, error_at(text, pos + 1, lexer::kExpectedValue));
        if (!handler.number(pos, error)) return false;
        break;
    }
    // A value is complete: close containers until one wants another value.
    for (;;) {
      if (open.empty()) return true;
      pos = lexer::skip_space(text, pos);
      bool const in_array = open.back() == '[';
      if (pos >= size) return fail(error, error_at(text, size, in_array ? lexer::kEofList : lexer::kEofObject));
      char const next = text[pos];
      if (next == ',') {
        pos = lexer::skip_space(text, pos + 1);
        if (pos >= size) return fail(error, error_at(text, size, lexer::kEofValue));
        if (text[pos] == (in_array ? ']' : '}')) return fail(error, error_at(text, pos + 1, lexer::kTrailingComma));
        if (!in_array) {
          if (text[pos] != '"') return fail(error, error_at(text, pos + 1, lexer::kKeyMustBeString));
          if (!handler.key(pos, error) || !expect_colon(text, pos, error)) return false;
        }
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
        continue;
      }
      return fail(error, error_at(text, pos + 1, in_array ? lexer::kExpectedListEnd : lexer::kExpectedObjectEnd));
    }
  }
}

template <class Handler>
Result<void, ReadError> walk(std::string_view text, std::size_t& pos, std::size_t depth, std::size_t limit,
                             Handler& handler) {
  ReadError error;
  if (walk_value(text, pos, depth, limit, handler, error)) return {};
  return unexpected(std::move(error));
}

// The end of a string token that holds only printable ASCII and no escape,
// or npos: the scanners check everything else.
std::size_t plain_string_end(std::string_view text, std::size_t pos) {
  std::size_t const end = lexer::find_string_special(text, pos + 1);
  return end < text.size() && text[end] == '"' ? end : std::string_view::npos;
}

// Checks syntax only.
struct Checker {
  std::string_view text;
  std::string unused;
  void empty_array() {}
  void empty_object() {}
  void begin_array() {}
  void begin_object() {}
  void end_array() {}
  void end_object() {}
  void boolean(bool) {}
  void null() {}
  bool key(std::size_t& pos, ReadError& error) { return string(pos, error); }
  bool string(std::size_t& pos, ReadError& error) {
    if (std::size_t const end = plain_string_end(text, pos); end != std::string_view::npos) {
      pos = end + 1;
      return true;
    }
    return passed(lexer::scan_string<false>(text, pos, unused), error);
  }
  bool number(std::size_t& pos, ReadError& error) { return passed(lexer::skip_number(text, pos), error); }
};

}  // namespace

// Builds the tree in an arena. Values of open containers wait on one shared
// stack and names of open objects on another, as places in the text (or in
// `escaped` when they held escapes); each container's block is allocated at
// its final size when it closes, and every value moves exactly once into it.
//
// A waiting value refers only to arena blocks, which no value owns: it moves
// by copying its bytes, and is never destroyed (the arena frees its blocks).
struct TreeBuilder {
  struct Pending {
    alignas(Value) unsigned char bytes[sizeof(Value)];
  };

  struct Name {
    std::size_t offset;  // into the text, or into `escaped`
    std::size_t length;
    bool escaped;
  };
  static constexpr std::size_t kDropped = static_cast<std::size_t>(-1);

  struct Frame {
    std::size_t first_value;
    std::size_t first_name;
    std::size_t escaped_size;
  };

  // The stacks, kept between reads on one thread so that small documents
  // allocate nothing but their own tree.
  struct Stacks {
    std::vector<Pending> values;
    std::vector<Name> names;
    std::vector<Frame> frames;
    std::string escaped;
  };

  std::string_view text;
  std::string& scratch;
  std::size_t expected_tree_bytes;
  std::vector<Pending> values;
  std::vector<Name> names;
  std::vector<Frame> frames;
  std::string escaped;
  Value result;
  detail::Arena* arena = nullptr;  // made with the first block

  void take(Stacks& spare) {
    values.swap(spare.values);
    names.swap(spare.names);
    frames.swap(spare.frames);
    escaped.swap(spare.escaped);
  }
  // Large stacks go back to the heap rather than stay with the thread.
  void give_back(Stacks& spare) {
    constexpr std::size_t kKeep = 64 * 1024;
    values.clear();
    names.clear();
    frames.clear();
    escaped.clear();
    if (values.capacity() * sizeof(Pending) <= kKeep) spare.values.swap(values);
    if (names.capacity() * sizeof(Name) <= kKeep) spare.names.swap(names);
    if (frames.capacity() * sizeof(Frame) <= kKeep) spare.frames.swap(frames);
    if (escaped.capacity() <= kKeep) spare.escaped.swap(escaped);
  }

  // The arena exists once a block was made, and then the root is a container
  // or long string of it (a dropped repeated member sits inside its object):
  // the root takes the arena's one reference.
  Value finish() { return std::move(result); }
  // A failed read: no value made it out, and the arena goes at once.
  void abandon() {
    if (arena != nullptr) arena->release();
  }

  // Strings, arrays and objects count their bytes and items in 32 bits.
  static std::uint32_t checked_size(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON value too large");
    return static_cast<std::uint32_t>(size);
  }
  detail::Arena::Placed allocate(std::size_t bytes) {
    if (arena == nullptr) arena = detail::Arena::create(expected_tree_bytes);
    return arena->allocate(bytes);
  }
  String make_string(std::string_view content) {
    String made;
    if (content.size() <= String::kShortCapacity) {
      made.store_short(content);
    } else {
      std::uint32_t const size = checked_size(content.size());
      detail::Arena::Placed const placed = allocate(size);
      std::memcpy(placed.memory, content.data(), size);
      made.set_long(static_cast<char const*>(placed.memory), size, placed.offset);
    }
    return made;
  }

  // Byte order; most names differ in their first byte, which saves a memcmp call.
  static bool name_less(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }
  std::string_view name(Name const& n) const {
    return {(n.escaped ? escaped.data() : text.data()) + n.offset, n.length};
  }

  template <class... Args>
  void put(Args&&... args) {
    if (frames.empty()) {
      result = Value(std::forward<Args>(args)...);
    } else {
      values.emplace_back();
      new (values.back().bytes) Value(std::forward<Args>(args)...);
    }
  }
  void open() { frames.push_back({values.size(), names.size(), escaped.size()}); }

  void empty_array() { put(Array{}); }
  void empty_object() { put(Object{}); }
  void begin_array() { open(); }
  void begin_object() { open(); }
  void end_array() {
    Frame const frame = frames.back();
    frames.pop_back();
    std::uint32_t const count = checked_size(values.size() - frame.first_value);
    detail::Arena::Placed const placed = allocate(count * sizeof(Value));
    std::memcpy(placed.memory, values.data() + frame.first_value, count * sizeof(Value));
    values.resize(frame.first_value);
    put(Array(static_cast<Value*>(placed.memory), count, placed.offset));
  }
  void end_object() {
    Frame const frame = frames.back();
    frames.pop_back();
    std::size_t const count = names.size() - frame.first_name;
    Name const* const pending = names.data() + frame.first_name;
    Pending const* const pending_values = values.data() + frame.first_value;
    bool sorted = true;
    for (std::size_t i = 1; i < count && sorted; ++i) sorted = name_less(name(pending[i - 1]), name(pending[i]));
    detail::Arena::Placed placed;
    Member* members = nullptr;
    std::uint32_t made = 0;
    if (sorted) {
      placed = allocate(checked_size(count) * sizeof(Member));
      members = static_cast<Member*>(placed.memory);
      for (std::size_t i = 0; i < count; ++i) add_member(members + made++, pending[i], pending_values[i]);
    } else {
      // Sorts indices, not members, so each member moves once; stable, so
      // the last of a repeated name is the last of its run.
      std::size_t small[32];
      std::vector<std::size_t> large;
      std::size_t* order = small;
      if (count > std::size(small)) {
        large.resize(count);
        order = large.data();
      }
      for (std::size_t i = 0; i < count; ++i) order[i] = i;
      auto const less = [&](std::size_t a, std::size_t b) { return name_less(name(pending[a]), name(pending[b])); };
      if (count <= std::size(small)) {
        for (std::size_t i = 1; i < count; ++i) {
          std::size_t const item = order[i];
          std::size_t j = i;
          for (; j > 0 && less(item, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = item;
        }
      } else {
        std::stable_sort(order, order + count, less);
      }
      // Sorted, a name is repeated when the next one is not greater.
      std::size_t kept = count;
      for (std::size_t i = 0; i + 1 < count; ++i) {
        if (!name_less(name(pending[order[i]]), name(pending[order[i + 1]]))) {
          order[i] = kDropped;
          --kept;
        }
      }
      placed = allocate(checked_size(kept) * sizeof(Member));
      members = static_cast<Member*>(placed.memory);
      for (std::size_t i = 0; i < count; ++i) {
        if (order[i] != kDropped) add_member(members + made++, pending[order[i]], pending_values[order[i]]);
      }
    }
    values.resize(frame.first_value);
    names.resize(frame.first_name);
    escaped.resize(frame.escaped_size);
    put(Object(members, made, placed.offset));
  }
  void add_member(void* place, Name const& n, Pending const& value) {
    Member* const member = new (place) Member{make_string(name(n)), Value()};
    std::memcpy(static_cast<void*>(&member->value), value.bytes, sizeof(Value));
  }
  void boolean(bool flag) { put(flag); }
  void null() { put(); }
  bool key(std::size_t& pos, ReadError& error) {
    std::size_t const start = pos + 1;
    if (std::size_t const end = plain_string_end(text, pos); end != std::string_view::npos) {
      names.push_back({start, end - start, false});
      pos = end + 1;
      return true;
    }
    auto found = lexer::scan_string<true>(text, pos, scratch);
    if (!passed(std::move(found), error)) return false;
    // Unescaped names are views of the text; escaped ones live in scratch until the next string.
    if (found->data() == text.data() + start) {
      names.push_back({start, found->size(), false});
    } else {
      names.push_back({escaped.size(), found->size(), true});
      escaped.append(*found);
    }
    return true;
  }
  bool string(std::size_t& pos, ReadError& error) {
    if (std::size_t const end = plain_string_end(text, pos); end != std::string_view::npos) {
      put(make_string(text.substr(pos + 1, end - pos - 1)));
      pos = end + 1;
      return true;
    }
    auto content = lexer::scan_string<true>(text, pos, scratch);
    if (!passed(std::move(content), error)) return false;
    put(make_string(*content));
    return true;
  }
  bool number(std::size_t& pos, ReadError& error) {
    lexer::Number found;
    if (!lexer::scan_common_number(text, pos, found)) {
      auto scanned = lexer::scan_uncommon_number(text, pos);
      if (!passed(std::move(scanned), error)) return false;
      found = *scanned;
    }
    switch (found.type) {
      case lexer::Number::Class::unsigned_integer: put(found.u); break;
      case lexer::Number::Class::signed_integer: put(found.i); break;
      case lexer::Number::Class::floating: put(found.d); break;
    }
    return true;
  }
};

Result<Value, ReadError> Cursor::read_value() {
  thread_local TreeBuilder::Stacks spare;
  // A tree takes about twice the room of its text; four times leaves a margin.
  TreeBuilder builder{text_, scratch_, 4 * (text_.size() - pos_) + 256, {}, {}, {}, {}, {}};
  builder.take(spare);
  ReadStatus walked;
  try {
    walked = walk(text_, pos_, depth_, std::min(depth_limit_, kDefaultDepthLimit), builder);
  } catch (...) {  // out of memory: the stacks hold no references to drop
    builder.abandon();
    builder.give_back(spare);
    throw;
  }
  if (!walked) builder.abandon();
  builder.give_back(spare);
  if (!walked) return unexpected(std::move(walked).error());
  return builder.finish();
}

ReadStatus Cursor::skip() {
  Checker checker{text_, {}};
  return walk(text_, pos_, depth_, depth_limit_, checker);
}

Result<std::string_view, ReadError> Cursor::read_raw() {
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
  MB_TRY(cursor.finish());
  return value;
}

}  // namespace mb::json
