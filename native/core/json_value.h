// The in-memory JSON value: null, boolean, number, string, array, object.
//
// Numbers keep the class the reader found: a non-negative integer that fits
// 64 bits is `unsigned_integer`, a negative one that fits is `signed_integer`
// (a signed value is always negative), anything else is `floating`.
// Objects hold each name once, in ascending byte order of the names, so
// every writer sees the same member order without sorting again.
//
// A value is 16 bytes. Strings of up to 14 bytes live in it; longer ones,
// arrays and objects live in a block it points to. Values built in code own
// their blocks on the heap. A tree the reader builds lives in one arena (see
// core/json_arena.h): copying a value of it shares the blocks, and changing
// one of its arrays or objects first copies that container to the heap.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_arena.h"

namespace mb::json {

class Value;
struct Member;

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,
  signed_integer,
  floating,
  // The kinds that own memory come last (see ~Value).
  string,
  array,
  object,
};

// Immutable text: a string value, or the name of an object member.
class String {
 public:
  String() noexcept : kind_(Kind::string), size_(0) {}
  String(std::string_view text) : kind_(Kind::string), size_(0) {
    if (text.size() <= kShortCapacity) {
      store_short(text);
    } else {
      store_long(text, nullptr);
    }
  }
  String(char const* text) : String(std::string_view(text)) {}
  String(std::string const& text) : String(std::string_view(text)) {}
  String(String const& other);
  String(String&& other) noexcept : kind_(Kind::string), size_(other.size_) {
    std::memcpy(text_, other.text_, sizeof text_);
    other.size_ = 0;
  }
  String& operator=(String const& other);
  String& operator=(String&& other) noexcept;
  ~String() {
    if (size_ == kLong) release();
  }

  std::string_view view() const noexcept {
    if (size_ != kLong) return {text_, size_};
    detail::StringBlock const* const long_text = block();
    return {long_text->text(), long_text->size};
  }
  operator std::string_view() const noexcept { return view(); }
  char const* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size_ == 0; }  // a long text is never empty

  friend bool operator==(String const& a, String const& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(String const& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(String const& a, String const& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(String const& a, std::string_view b) noexcept { return a.view() <=> b; }
  // Exact matches for the types a String converts from, which would be ambiguous otherwise.
  friend bool operator==(String const& a, char const* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(String const& a, char const* b) noexcept { return a.view() <=> b; }
  friend bool operator==(String const& a, std::string const& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(String const& a, std::string const& b) noexcept { return a.view() <=> b; }

 private:
  friend struct TreeBuilder;

  static constexpr std::size_t kShortCapacity = 14;
  static constexpr std::uint8_t kLong = 0xFF;
  static constexpr std::size_t kBlockOffset = 6;  // the block pointer sits in text_'s last 8 bytes

  // For the reader: a long text goes into the arena.
  String(std::string_view text, detail::Arena& arena) : kind_(Kind::string), size_(0) {
    if (text.size() <= kShortCapacity) {
      store_short(text);
    } else {
      store_long(text, &arena);
    }
  }

  detail::StringBlock* block() const noexcept {
    detail::StringBlock* found;
    std::memcpy(&found, text_ + kBlockOffset, sizeof found);
    return found;
  }
  void set_block(detail::StringBlock* block) noexcept {
    size_ = kLong;
    std::memcpy(text_ + kBlockOffset, &block, sizeof block);
  }
  // Fixed-size moves that cover the text, so that no call to memcpy is needed.
  void store_short(std::string_view text) noexcept {
    char const* const from = text.data();
    std::size_t const n = text.size();
    if (n >= 8) {
      std::memcpy(text_, from, 8);
      std::memcpy(text_ + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(text_, from, 4);
      std::memcpy(text_ + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      text_[0] = from[0];
      text_[n / 2] = from[n / 2];
      text_[n - 1] = from[n - 1];
    }
    size_ = static_cast<std::uint8_t>(n);
  }
  // In `arena`, or on the heap without one.
  void store_long(std::string_view text, detail::Arena* arena);
  void release() noexcept;

  // The same first member as Value's other alternatives, so that a Value
  // holding a String can read its kind.
  Kind kind_;
  std::uint8_t size_;  // the short text's length, or kLong
  char text_[kShortCapacity];
};
static_assert(sizeof(String) == 16);

// A sequence of values.
class Array {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = Value const*;

  Array() noexcept = default;
  Array(std::initializer_list<Value> items);
  Array(Array const& other);
  Array(Array&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Array& operator=(Array const& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() {
    if (block_ != nullptr) release();
  }

  std::size_t size() const noexcept { return block_ != nullptr ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  Value const* begin() const noexcept { return block_ != nullptr ? block_->items() : nullptr; }
  Value const* end() const noexcept;
  Value const& operator[](std::size_t index) const noexcept;
  Value const& front() const noexcept { return (*this)[0]; }
  Value const& back() const noexcept { return (*this)[size() - 1]; }

  // Changing access; an array the reader built becomes this one's own first.
  Value* begin();
  Value* end();
  Value& operator[](std::size_t index);
  Value& front() { return (*this)[0]; }
  Value& back() { return (*this)[size() - 1]; }
  void reserve(std::size_t capacity);
  void push_back(Value value);
  template <class... Args>
  Value& emplace_back(Args&&... args);

  bool operator==(Array const& other) const;

 private:
  friend struct TreeBuilder;
  explicit Array(detail::Block<Value>* block) noexcept : block_(block) {}
  void own();
  void release() noexcept;

  detail::Block<Value>* block_ = nullptr;  // null when empty
};

// Members sorted by name (byte order), each name once.
class Object {
 public:
  using Member = json::Member;
  using iterator = Member*;
  using const_iterator = Member const*;

  Object() noexcept = default;
  Object(std::initializer_list<Member> members);
  Object(Object const& other);
  Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Object& operator=(Object const& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() {
    if (block_ != nullptr) release();
  }

  // Inserts or replaces (a repeated name keeps the later value).
  Value& set(std::string_view name, Value value);
  Value const* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool erase(std::string_view name);

  std::size_t size() const noexcept { return block_ != nullptr ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  Member const* begin() const noexcept { return block_ != nullptr ? block_->items() : nullptr; }
  Member const* end() const noexcept;
  // Changing access; an object the reader built becomes this one's own first.
  Member* begin();
  Member* end();

  bool operator==(Object const& other) const;

  // Takes members in any order with repeats, sorts them stably and keeps the
  // last of each name.
  static Object from_unsorted(std::vector<Member> members);

 private:
  friend struct TreeBuilder;
  explicit Object(detail::Block<Member>* block) noexcept : block_(block) {}
  std::size_t lower_bound(std::string_view name) const noexcept;
  void own();
  void release() noexcept;

  detail::Block<Member>* block_ = nullptr;  // null when empty
};

class Value {
 public:
  Value() noexcept : scalar_{} {}
  Value(std::nullptr_t) noexcept : scalar_{} {}
  Value(bool flag) noexcept : scalar_{Kind::boolean, {}} { scalar_.boolean = flag; }
  // Integers are stored by sign: non-negative ones as unsigned.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) noexcept : scalar_{Kind::unsigned_integer, {}} {
    if constexpr (std::is_signed_v<T>) {
      if (number < 0) {
        scalar_.kind = Kind::signed_integer;
        scalar_.i64 = static_cast<std::int64_t>(number);
        return;
      }
    }
    scalar_.u64 = static_cast<std::uint64_t>(number);
  }
  Value(double number) noexcept : scalar_{Kind::floating, {}} { scalar_.floating = number; }
  Value(String text) noexcept : string_(std::move(text)) {}
  Value(std::string_view text) : string_(text) {}
  Value(std::string const& text) : string_(text) {}
  Value(char const* text) : string_(text) {}
  Value(Array items) noexcept : array_{Kind::array, std::move(items)} {}
  Value(Object members) noexcept : object_{Kind::object, std::move(members)} {}

  Value(Value const& other);
  // Inline: the reader moves every value it builds once.
  Value(Value&& other) noexcept { take(std::move(other)); }
  Value& operator=(Value const& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind() >= Kind::string) destroy();  // scalars own nothing
  }

  Kind kind() const noexcept { return scalar_.kind; }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_number() const noexcept;

  // Typed access: a pointer to the payload, or null when the kind differs.
  bool const* as_bool() const { return kind() == Kind::boolean ? &scalar_.boolean : nullptr; }
  std::uint64_t const* as_u64() const { return kind() == Kind::unsigned_integer ? &scalar_.u64 : nullptr; }
  std::int64_t const* as_i64() const { return kind() == Kind::signed_integer ? &scalar_.i64 : nullptr; }
  double const* as_double() const { return kind() == Kind::floating ? &scalar_.floating : nullptr; }
  String const* as_string() const { return kind() == Kind::string ? &string_ : nullptr; }
  Array const* as_array() const { return kind() == Kind::array ? &array_.items : nullptr; }
  Object const* as_object() const { return kind() == Kind::object ? &object_.members : nullptr; }
  Array* as_array() { return kind() == Kind::array ? &array_.items : nullptr; }
  Object* as_object() { return kind() == Kind::object ? &object_.members : nullptr; }

  // Unchecked access, for code that has switched on kind() already.
  bool boolean() const { return scalar_.boolean; }
  std::uint64_t u64() const { return scalar_.u64; }
  std::int64_t i64() const { return scalar_.i64; }
  double floating() const { return scalar_.floating; }
  std::string_view string() const { return string_.view(); }
  Array const& array() const { return array_.items; }
  Object const& object() const { return object_.members; }

  // Any number as a 64-bit float (integers rounded to nearest); none otherwise.
  std::optional<double> number_as_double() const;
  // The member of an object, or null when this is not an object or lacks it.
  Value const* find(std::string_view name) const;

  bool operator==(Value const& other) const;

 private:
  friend struct TreeBuilder;

  // Every alternative starts with the kind, so it can be read whichever is alive.
  struct Scalar {
    Kind kind;
    union {
      bool boolean;
      std::uint64_t u64;
      std::int64_t i64;
      double floating;
    };
  };
  struct ArrayHolder {
    Kind kind;
    Array items;
  };
  struct ObjectHolder {
    Kind kind;
    Object members;
  };

  // Constructs the alternative `other` holds, moved from it.
  void take(Value&& other) noexcept {
    switch (other.kind()) {
      case Kind::string: new (&string_) String(std::move(other.string_)); break;
      case Kind::array: new (&array_) ArrayHolder{Kind::array, std::move(other.array_.items)}; break;
      case Kind::object: new (&object_) ObjectHolder{Kind::object, std::move(other.object_.members)}; break;
      default: new (&scalar_) Scalar(other.scalar_); break;
    }
  }
  void destroy() noexcept;
  // For the reader, when it gives up a tree: drops this value's hold on
  // arena blocks without releasing the arena.
  void forget() noexcept;

  union {
    Scalar scalar_;
    String string_;
    ArrayHolder array_;
    ObjectHolder object_;
  };
};
static_assert(sizeof(Value) == 16);

struct Member {
  String name;
  Value value;

  bool operator==(Member const& other) const = default;
};

// Defined here, where Value and Member are complete.
inline Value const* Array::end() const noexcept { return begin() + size(); }
inline Value const& Array::operator[](std::size_t index) const noexcept { return begin()[index]; }
inline Value* Array::end() { return begin() + size(); }
inline Value& Array::operator[](std::size_t index) { return begin()[index]; }
inline Member const* Object::end() const noexcept { return begin() + size(); }
inline Member* Object::end() { return begin() + size(); }

template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  push_back(Value(std::forward<Args>(args)...));
  return back();
}

inline Value const* Value::find(std::string_view name) const {
  auto const* object = as_object();
  return object ? object->find(name) : nullptr;
}

}  // namespace mb::json
