// Containers: arrays, maps, records (object and array form) and internally
// tagged records.
#include <bitset>
#include <vector>

#include "core/json_cursor.h"
#include "core/json_lexer.h"

namespace mb::json {

namespace {

using lexer::error_at;

// The number of bits in the `seen` sets. read_record() and read_tagged() cut a shape's field list
// to this length, so an index from field_index() always fits the set.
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

// With fields a and b and the name c, the text is: unknown field `c`, expected `a` or `b`.
std::string unknown_field(std::string_view name, std::span<Field const> fields) {
  std::string message = "unknown field `";
  message += name;
  message += "`, ";
  if (fields.empty()) return message + "there are no fields";
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (auto const& field : fields) names.push_back(field.name);
  return message + "expected " + one_of(names);
}

std::string unknown_variant(std::string_view name, std::span<RecordShape const> variants) {
  std::string message = "unknown variant `";
  message += name;
  message += "`, ";
  if (variants.empty()) return message + "there are no variants";
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (auto const& variant : variants) names.push_back(variant.name);
  return message + "expected " + one_of(names);
}

// A miss returns fields.size(), which is no valid index, so callers compare against it before they
// use the result.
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
  explicit ContainerSteps(std::string_view text, std::size_t& pos) : text_(text), pos_(pos) {}

  // After "[" or a value: true when another element follows (positioned at
  // it), false after consuming "]".
  Result<bool, ReadError> next_element(bool& first) {
    // For `[1,2]` the first call stops at 1 and clears `first`; the second, made after the caller
    // has read the 1, passes the comma and stops at 2; the third consumes the bracket and returns
    // false. The caller has to read exactly one element between calls.
    pos_ = lexer::skip_space(text_, pos_);
    if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), lexer::kEofList));
    char c = text_[pos_];
    if (c == ']') {
      ++pos_;
      return false;
    }
    if (first) {
      // No comma is due before the first element, and nothing is consumed: the element reader
      // starts on this very character.
      first = false;
      return true;
    }
    if (c != ',') return unexpected(error_at(text_, pos_ + 1, lexer::kExpectedListEnd));
    pos_ = lexer::skip_space(text_, pos_ + 1);
    if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), lexer::kEofValue));
    if (text_[pos_] == ']') return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingComma));
    return true;
  }

  // After "{" or a member: true when a key follows (positioned at its
  // quote), false after consuming "}".
  Result<bool, ReadError> next_key(bool& first) {
    pos_ = lexer::skip_space(text_, pos_);
    if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), lexer::kEofObject));
    char c = text_[pos_];
    if (c == '}') {
      ++pos_;
      return false;
    }
    if (first) {
      first = false;
    } else {
      if (c != ',') return unexpected(error_at(text_, pos_ + 1, lexer::kExpectedObjectEnd));
      pos_ = lexer::skip_space(text_, pos_ + 1);
      if (pos_ >= text_.size()) return unexpected(error_at(text_, text_.size(), lexer::kEofValue));
      if (text_[pos_] == '}') return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingComma));
    }
    // Reached for the first key and for later ones. The quote is left in place because scan_string
    // starts from it.
    if (text_[pos_] != '"') return unexpected(error_at(text_, pos_ + 1, lexer::kKeyMustBeString));
    return true;
  }

  // Leaves the position just past the colon; the value's reader skips the whitespace that may
  // follow.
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
      // Looks past the comma to tell two errors apart. With two fields, `[1,2,]` is a trailing
      // comma, while `[1,2,3]` has trailing characters, reported at the 3.
      pos_ = lexer::skip_space(text_, pos_ + 1);
      if (pos_ < text_.size() && text_[pos_] == ']') {
        return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingComma));
      }
    }
    return unexpected(error_at(text_, pos_ + 1, lexer::kTrailingCharacters));
  }

 private:
  std::string_view text_;
  // A reference to the cursor's own position, so the steps and the callbacks that read values in
  // between move the same position and need no syncing.
  std::size_t& pos_;
};

namespace {

// Enters the container whose bracket is at `pos`.
Result<void, ReadError> enter(std::string_view text, std::size_t& pos, std::size_t& depth, std::size_t limit) {
  // The same rule as in walk(): with limit 3, two containers may be open and the third fails.
  // Nothing is changed on failure; after success the caller has to lower `depth` again once the
  // container is closed.
  if (depth + 1 >= limit) return unexpected(error_at(text, pos + 1, lexer::kRecursionLimit));
  ++depth;
  ++pos;
  return {};
}

// Moves to the value's first character and returns it without consuming it, so the caller can pick
// a reader or report a wrong type from there.
Result<char, ReadError> peek_value(std::string_view text, std::size_t& pos) {
  pos = lexer::skip_space(text, pos);
  if (pos >= text.size()) return unexpected(error_at(text, text.size(), lexer::kEofValue));
  return text[pos];
}

}  // namespace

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
    // The callback has to consume one whole value through the cursor, since next_element() expects
    // a comma or bracket next.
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
    // The key may be a view into key_buffer, which the next round overwrites, so an entry callback
    // that wants to keep it has to copy it.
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
    // Array form: elements are matched to fields by position, so the order in the shape is part of
    // the format.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = steps.next_element(first);
      if (!more) return unexpected(std::move(more).error());
      if (*more) {
        MB_TRY(field(i, *this));
        continue;
      }
      // The array ended early, which is fine only if each remaining field is defaulted. With three
      // fields of which only the second is defaulted, `[1]` stops at i = 1, passes j = 1 and fails
      // at j = 2 with "invalid length 2". The object form below asks instead whether a missing
      // field is `required`.
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (fields[j].presence == Presence::defaulted) continue;
        std::string count = std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
        return unexpected(error("invalid length " + std::to_string(j) + ", expected " + struct_name(shape.name) +
                                " with " + count));
      }
      --depth_;
      return {};
    }
    // Every field has its element, so only the closing bracket may follow. A shape without fields
    // comes straight here and accepts `[]`.
    MB_TRY(steps.end_array());
    --depth_;
    return {};
  }

  std::bitset<kMaxFields> seen;
  for (;;) {
    auto more = steps.next_key(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    // The name may lie in scratch_, which reading the field's value can overwrite, so it is turned
    // into an index first and not used after field() runs.
    auto name = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!name) return unexpected(std::move(name).error());
    std::size_t index = field_index(fields, *name);
    if (index == fields.size()) return unexpected(error(unknown_field(*name, fields)));
    // A repeated field is an error here, unlike in Object::from_unsorted(), where the last value
    // wins.
    if (seen[index]) return unexpected(error("duplicate field `" + std::string(*name) + "`"));
    seen[index] = true;
    MB_TRY(steps.colon());
    MB_TRY(field(index, *this));
  }
  // Reports the first missing field in shape order, not input order. The callback is not called
  // for fields that are absent, so whatever the caller set up for them beforehand stays.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) {
      return unexpected(error("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  --depth_;
  return {};
}

Result<std::size_t, ReadError> Cursor::read_tagged(TaggedShape const& shape, VariantFieldReader field) {
  auto c = peek_value(text_, pos_);
  if (!c) return unexpected(std::move(c).error());
  if (*c != '{') return unexpected(invalid_type("internally tagged enum " + std::string(shape.name)));
  MB_TRY(enter(text_, pos_, depth_, depth_limit_));
  ContainerSteps steps(text_, pos_);

  // First pass: find the tag, remember where the other members stand.
  struct PendingMember {
    // Offset of the key's opening quote, where the second pass scans the name again.
    std::size_t key;
    // Offset of the value's first character, past the colon and whitespace.
    std::size_t value;
  };
  std::vector<PendingMember> members;
  // variants.size() stands for "no tag seen yet"; the duplicate check, the search for the variant
  // and the check after the loop all rely on it.
  std::size_t variant = shape.variants.size();
  bool first = true;
  for (;;) {
    auto more = steps.next_key(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    // Taken before scan_string moves pos_ past the key.
    std::size_t const key_at = pos_;
    auto name = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!name) return unexpected(std::move(name).error());
    // Settled now, because reading the tag's value below reuses scratch_, where the name may lie.
    bool const is_tag = *name == shape.tag;
    if (is_tag && variant != shape.variants.size()) {
      return unexpected(error("duplicate field `" + std::string(shape.tag) + "`"));
    }
    MB_TRY(steps.colon());
    if (!is_tag) {
      members.push_back({key_at, lexer::skip_space(text_, pos_)});
      // The tag may come after other members, as in `{"x":1,"kind":"a"}`, so x cannot be read
      // until the variant is known. Skipping still checks its syntax, so a syntax error anywhere
      // in the object is reported before an unknown or repeated field.
      MB_TRY(skip());
      continue;
    }
    auto c2 = peek_value(text_, pos_);
    if (!c2) return unexpected(std::move(c2).error());
    if (*c2 != '"') return unexpected(invalid_type("variant identifier"));
    auto tag = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!tag) return unexpected(std::move(tag).error());
    // The result doubles as the loop counter: a match leaves its index, and no match leaves
    // variants.size().
    for (variant = 0; variant < shape.variants.size(); ++variant) {
      if (shape.variants[variant].name == *tag) break;
    }
    if (variant == shape.variants.size()) return unexpected(error(unknown_variant(*tag, shape.variants)));
  }
  // Just past the closing brace. The second pass jumps back into the object, and pos_ has to
  // return here for whatever follows it.
  std::size_t const end = pos_;
  if (variant == shape.variants.size()) return unexpected(error("missing field `" + std::string(shape.tag) + "`"));

  // Second pass: the variant's record rules over the remembered members.
  auto const fields = shape.variants[variant].fields.first(
      std::min(shape.variants[variant].fields.size(), kMaxFields));
  std::bitset<kMaxFields> seen;
  // The tag was not recorded as a member, so a variant's field list need not name it. Members come
  // in input order, and depth_ is still raised, so nested containers count their level correctly.
  for (auto const& member : members) {
    pos_ = member.key;
    auto name = lexer::scan_string<true>(text_, pos_, scratch_);
    if (!name) return unexpected(std::move(name).error());
    std::size_t index = field_index(fields, *name);
    if (index == fields.size()) return unexpected(error(unknown_field(*name, fields)));
    if (seen[index]) return unexpected(error("duplicate field `" + std::string(*name) + "`"));
    seen[index] = true;
    // Goes straight to the value; the colon was checked in the first pass. Where the callback
    // leaves pos_ does not matter, as the next round or the reset to `end` sets it again.
    pos_ = member.value;
    MB_TRY(field(variant, index, *this));
  }
  pos_ = end;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::required) {
      return unexpected(error("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  --depth_;
  return variant;
}

}  // namespace mb::json
