// Containers: arrays, maps, records (object and array form) and internally
// tagged records.
#include <bitset>
#include <vector>

#include "core/json/json_cursor.h"
#include "core/json/json_lexer.h"

namespace mb::json {

namespace {

using lexer::error_at;
using lexer::peek_value;

// Bounds the index into SeenFields. std::bitset's operator[] must not get an index past its size,
// so read_record and read_tagged cut their field lists to this length before any name is looked
// up.
constexpr std::size_t kMaxFields = 64;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string one_of(Names const& names) {
  std::string out;
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// "unknown field `x`, expected ..." for fields, "unknown variant `x`, ..." for
// variants; `items` are the fields or variants by their names.
template <class Named>
std::string unknown(std::string_view kind, std::string_view name, std::span<Named const> items) {
  std::string message = "unknown ";
  message += kind;
  message += " `";
  message += name;
  message += "`, ";
  // "expected " needs at least one name after it, so an empty list gets an ending of its own, as
  // in "unknown field `x`, there are no fields".
  if (items.empty()) return message + "there are no " + std::string(kind) + "s";
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (auto const& item : items) names.push_back(item.name);
  return message + "expected " + one_of(names);
}

// Returns fields.size() when no name matches, so a caller has to compare the result with the size
// before using it as an index.
std::size_t field_index(std::span<Field const> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return fields.size();
}

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

}  // namespace

// The shared container steps, on a cursor's state.
class ContainerSteps {
 public:
  // Holds the cursor's position by reference, not a copy: callbacks read elements through the
  // cursor, and the next step must carry on from where they stopped.
  explicit ContainerSteps(std::string_view text, std::size_t& pos) : text_(text), pos_(pos) {}

  // After "[" or a value: true when another element follows (positioned at
  // it), false after consuming "]".
  Result<bool, ReadError> next_element(bool& first) {
    return next_item(first, ']', lexer::kEofList, lexer::kExpectedListEnd);
  }

  // After "{" or a member: true when a key follows (positioned at its
  // quote), false after consuming "}".
  Result<bool, ReadError> next_key(bool& first) {
    auto more = next_item(first, '}', lexer::kEofObject, lexer::kExpectedObjectEnd);
    // next_item returns true only with pos_ inside the text, so the character can be read. It
    // doesn't judge the first item, so both `{1:2}` and `{,` are refused here.
    if (more && *more && text_[pos_] != '"') return unexpected(error_at(text_, pos_ + 1, lexer::kKeyMustBeString));
    return more;
  }

  // Leaves the position right after the colon. Space before the value is left to whoever reads it;
  // read_tagged skips it itself when it notes a value's offset.
  Result<void, ReadError> colon() {
    pos_ = lexer::skip_space(text_, pos_);
    if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), lexer::kEofObject));
    if (text_[pos_] != ':') return unexpected(error_at(text_, pos_ + 1, lexer::kExpectedColon));
    ++pos_;
    return {};
  }

  // After the last value that an array form can take.
  Result<void, ReadError> end_array() {
    pos_ = lexer::skip_space(text_, pos_);
    if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), lexer::kEofList));
    char c = text_[pos_];
    if (c == ']') {
      ++pos_;
      return {};
    }
    if (c == ',') {
      // Looks past the comma to tell two mistakes apart. For a record of two fields, `[1,2,]` is a
      // trailing comma, while `[1,2,3]` has trailing characters, reported at the 3.
      pos_ = lexer::skip_space(text_, pos_ + 1);
      if (pos_ < text_.size() && text_[pos_] == ']') {
        return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingComma));
      }
    }
    return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingCharacters));
  }

 private:
  // The steps of both: after the opening bracket or an item, true when
  // another item follows (positioned at it), false after consuming `close`.
  Result<bool, ReadError> next_item(bool& first, char close, char const* eof, char const* expected_end) {
    pos_ = lexer::skip_space(text_, pos_);
    if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), eof));
    char c = text_[pos_];
    // Tested before `first`, so that `[]` and `{}` end at once without an item.
    if (c == close) {
      ++pos_;
      return false;
    }
    // The first item has no comma before it. The flag belongs to the caller: it must start as true
    // and be passed to every step of the same container. For `[,` this returns true and leaves the
    // comma for the element's reader to refuse.
    if (first) {
      first = false;
      return true;
    }
    if (c != ',') return unexpected(error_at(text_, pos_ + 1, expected_end));
    pos_ = lexer::skip_space(text_, pos_ + 1);
    if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), lexer::kEofValue));
    // The test for `close` above ran before the comma was consumed, so `[1,]` needs this second
    // one.
    if (text_[pos_] == close) return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingComma));
    return true;
  }

  std::string_view text_;
  std::size_t& pos_;
};

namespace {

// Enters the container whose bracket is at `pos`.
Result<void, ReadError> enter(std::string_view text, std::size_t& pos, std::size_t& depth, std::size_t limit) {
  // Tested before anything changes. With a limit of 128, depth 126 passes and becomes 127, while
  // at depth 127 the sum reaches 128 and fails. The caller lowers the depth again once its
  // container has been read.
  if (depth + 1 >= limit) return unexpected(error_at(text, pos + 1, lexer::kRecursionLimit));
  ++depth;
  ++pos;
  return {};
}

using SeenFields = std::bitset<kMaxFields>;

// The index of the member `name` among the record's fields, marked seen; an
// unknown or repeated name is the error.
Result<std::size_t, ReadError> claim_field(Cursor const& cursor, std::span<Field const> fields,
                                           std::string_view name, SeenFields& seen) {
  // `name` may be a view into the cursor's scratch buffer, so the claim has to be made before the
  // member's value is read.
  std::size_t const index = field_index(fields, name);
  if (index == fields.size()) return unexpected(cursor.error(unknown("field", name, fields)));
  if (seen[index]) return unexpected(cursor.error("duplicate field `" + std::string(name) + "`"));
  seen[index] = true;
  return index;
}

// After the last member: a required field not seen is the error.
ReadStatus check_required(Cursor const& cursor, std::span<Field const> fields, SeenFields const& seen) {
  // Goes by the order of the shape, not of the input: with several fields missing, the first one
  // declared is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) {
      return unexpected(cursor.error("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  return {};
}

}  // namespace

// The callback must consume exactly one value each time. next_element then looks for a comma or
// the closing bracket from where the callback stopped.
ReadStatus Cursor::read_array(ElementReader element) {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (*c != '[') return unexpected(invalid_type("a sequence"));
  MB_TRY(enter(text_, pos_, depth_, depth_limit_));
  ContainerSteps steps(text_, pos_);
  bool first = true;
  for (;;) {
    auto more = steps.next_element(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    MB_TRY(element(*this));
  }
  --depth_;
  return {};
}

ReadStatus Cursor::read_map(EntryReader entry) {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (*c != '{') return unexpected(invalid_type("a map"));
  MB_TRY(enter(text_, pos_, depth_, depth_limit_));
  ContainerSteps steps(text_, pos_);
  std::string key_buffer;  // per call: the entry callback may nest maps
  bool first = true;
  for (;;) {
    auto more = steps.next_key(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    auto key = lexer::scan_string<true>(text_, pos_, key_buffer);
    if (!key) return unexpected(std::move(key).error());
    MB_TRY(steps.colon());
    // The key may be a view into key_buffer, which the next key overwrites, so a callback that
    // keeps it must copy it. Repeated keys aren't filtered: the callback gets each one.
    MB_TRY(entry(*key, *this));
  }
  --depth_;
  return {};
}

ReadStatus Cursor::read_record(RecordShape const& shape, FieldReader field) {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (*c != '{' && *c != '[') return unexpected(invalid_type(struct_name(shape.name)));
  auto const fields = shape.fields.first(std::min(shape.fields.size(), kMaxFields));
  MB_TRY(enter(text_, pos_, depth_, depth_limit_));
  ContainerSteps steps(text_, pos_);
  bool first = true;

  if (*c == '[') {
    // Array form: the element's position is the field's index. A shape without fields skips the
    // loop, so `[]` passes through end_array.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = steps.next_element(first);
      if (!more) return unexpected(std::move(more).error());
      if (*more) {
        MB_TRY(field(i, *this));
        continue;
      }
      // The array ended early, which is fine only if the rest of the fields are defaulted. With a
      // required, b defaulted and c required, `[1]` stops at i = 1, passes over b and fails at c
      // with "invalid length 2, expected struct ... with 3 elements".
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].presence == Presence::defaulted) continue;
        std::string count = std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
        return unexpected(error("invalid length " + std::to_string(j) + ", expected " + struct_name(shape.name) +
                                " with " + count));
      }
      --depth_;
      return {};
    }
    MB_TRY(steps.end_array());
    --depth_;
    return {};
  }

  SeenFields seen;
  for (;;) {
    auto more = steps.next_key(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    auto name = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!name) return unexpected(std::move(name).error());
    // The name is turned into an index before the value is read, because a nested record read
    // through this cursor scans its own names into the same scratch_.
    auto index = claim_field(*this, fields, *name, seen);
    if (!index) return unexpected(std::move(index).error());
    MB_TRY(steps.colon());
    MB_TRY(field(*index, *this));
  }
  MB_TRY(check_required(*this, fields, seen));
  --depth_;
  return {};
}

// Needs two passes because the tag may come after members whose meaning depends on it, as in
// `{"x":1,"kind":"a"}` with the tag `kind`. Returns the index of the variant.
Result<std::size_t, ReadError> Cursor::read_tagged(TaggedShape const& shape, VariantFieldReader field) {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (*c != '{') return unexpected(invalid_type("internally tagged enum " + std::string(shape.name)));
  MB_TRY(enter(text_, pos_, depth_, depth_limit_));
  ContainerSteps steps(text_, pos_);

  // First pass: find the tag, remember where the other members stand.
  struct PendingMember {
    // Offsets into the text, not names: each scan may overwrite scratch_, so a view of an earlier
    // name would not last until the second pass.
    std::size_t key;
    std::size_t value;
  };
  std::vector<PendingMember> members;
  // The size, which is no valid index, stands for "no tag seen yet". The duplicate and missing tag
  // checks both rely on it.
  std::size_t variant = shape.variants.size();
  bool first = true;
  for (;;) {
    auto more = steps.next_key(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    std::size_t const key_at = pos_;
    auto name = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!name) return unexpected(std::move(name).error());
    bool const is_tag = *name == shape.tag;
    if (is_tag && variant != shape.variants.size()) {
      return unexpected(error("duplicate field `" + std::string(shape.tag) + "`"));
    }
    MB_TRY(steps.colon());
    if (!is_tag) {
      // Only the place of the value is noted, past any space; skip() then moves over it so that
      // the search for the tag can go on.
      members.push_back({key_at, lexer::skip_space(text_, pos_)});
      MB_TRY(skip());
      continue;
    }
    auto c2 = peek_value(text_, pos_);
    if (!c2) return unexpected(std::move(c2).error());
    if (*c2 != '"') return unexpected(invalid_type("variant identifier"));
    auto tag = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!tag) return unexpected(std::move(tag).error());
    // Searches with `variant` itself. No match leaves it at the size, and the next check returns,
    // so the loop over members goes on only with a valid index.
    for (variant = 0; variant < shape.variants.size(); ++variant) {
      if (shape.variants[variant].name == *tag) break;
    }
    if (variant == shape.variants.size()) return unexpected(error(unknown("variant", *tag, shape.variants)));
  }
  std::size_t const end = pos_;
  if (variant == shape.variants.size()) return unexpected(error("missing field `" + std::string(shape.tag) + "`"));

  // Second pass: the variant's record rules over the remembered members.
  auto const fields = shape.variants[variant].fields.first(
      std::min(shape.variants[variant].fields.size(), kMaxFields));
  SeenFields seen;
  // The tag was never put in `members`, so it isn't checked against the variant's fields. depth_
  // is still raised here, so nested values count this object's level.
  for (auto const& member : members) {
    pos_ = member.key;
    auto name = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!name) return unexpected(std::move(name).error());
    auto index = claim_field(*this, fields, *name, seen);
    if (!index) return unexpected(std::move(index).error());
    pos_ = member.value;
    MB_TRY(field(variant, *index, *this));
  }
  // The last value read may lie well before the closing brace, for instance when the tag came
  // last. The cursor has to end up past the whole object.
  pos_ = end;
  MB_TRY(check_required(*this, fields, seen));
  --depth_;
  return variant;
}

}  // namespace mb::json
