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
// A string holds at most 2^32 - 1 bytes, an array or object as many items
// (std::length_error beyond).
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

#include "core/json/json_arena.h"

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
  String(std::string_view text) : String() {
    if (text.size() <= kShortCapacity) {
      store_short(text);
    } else {
      store_long(text);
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
    return {long_text(), long_size()};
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
  // Where a long text's facts sit in text_, each at its natural alignment
  // within the value: chunk offset, length, then the pointer.
  static constexpr std::size_t kOffsetAt = 0;
  static constexpr std::size_t kSizeAt = 2;
  static constexpr std::size_t kTextAt = 6;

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
  // A copy on the heap.
  void store_long(std::string_view text);
  void set_long(char const* text, std::uint32_t size, detail::ChunkOffset offset) noexcept {
    size_ = kLong;
    std::memcpy(text_ + kOffsetAt, &offset, sizeof offset);
    std::memcpy(text_ + kSizeAt, &size, sizeof size);
    std::memcpy(text_ + kTextAt, &text, sizeof text);
  }
  detail::ChunkOffset long_offset() const noexcept {
    detail::ChunkOffset offset;
    std::memcpy(&offset, text_ + kOffsetAt, sizeof offset);
    return offset;
  }
  std::uint32_t long_size() const noexcept {
    std::uint32_t size;
    std::memcpy(&size, text_ + kSizeAt, sizeof size);
    return size;
  }
  char const* long_text() const noexcept {
    char const* text;
    std::memcpy(&text, text_ + kTextAt, sizeof text);
    return text;
  }
  void release() noexcept;

  // Every alternative of a Value starts with its kind, so that a Value
  // holding a String can read it.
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
  Array(Array&& other) noexcept
      : offset_(std::exchange(other.offset_, 0)),
        size_(std::exchange(other.size_, 0)),
        items_(std::exchange(other.items_, nullptr)) {}
  Array& operator=(Array const& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() {
    if (items_ != nullptr) release();
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Value const* begin() const noexcept { return items_; }
  Value const* end() const noexcept;
  Value const& operator[](std::size_t index) const noexcept;
  Value const& front() const noexcept { return (*this)[0]; }
  Value const& back() const noexcept { return (*this)[size_ - 1]; }

  // Changing access; an array the reader built becomes this one's own first.
  Value* begin();
  Value* end();
  Value& operator[](std::size_t index);
  Value& front() { return (*this)[0]; }
  Value& back() { return (*this)[size_ - 1]; }
  void reserve(std::size_t capacity);
  void push_back(Value value);
  template <class... Args>
  Value& emplace_back(Args&&... args);

  bool operator==(Array const& other) const;

 private:
  friend struct TreeBuilder;
  Array(Value* items, std::uint32_t size, detail::ChunkOffset offset) noexcept
      : offset_(offset), size_(size), items_(items) {}
  void own();
  void release() noexcept;

  Kind kind_ = Kind::array;         // as String's first member
  std::uint8_t unused_ = 0;
  detail::ChunkOffset offset_ = 0;  // in an arena (see core/json_arena.h); 0 on the heap
  std::uint32_t size_ = 0;
  Value* items_ = nullptr;  // null when never filled; on the heap, the capacity sits before the items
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
  Object(Object&& other) noexcept
      : offset_(std::exchange(other.offset_, 0)),
        size_(std::exchange(other.size_, 0)),
        members_(std::exchange(other.members_, nullptr)) {}
  Object& operator=(Object const& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() {
    if (members_ != nullptr) release();
  }

  // Inserts or replaces (a repeated name keeps the later value).
  Value& set(std::string_view name, Value value);
  Value const* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool erase(std::string_view name);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Member const* begin() const noexcept { return members_; }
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
  Object(Member* members, std::uint32_t size, detail::ChunkOffset offset) noexcept
      : offset_(offset), size_(size), members_(members) {}
  std::size_t lower_bound(std::string_view name) const noexcept;
  void own();
  void release() noexcept;

  Kind kind_ = Kind::object;        // as String's first member
  std::uint8_t unused_ = 0;
  detail::ChunkOffset offset_ = 0;  // in an arena (see core/json_arena.h); 0 on the heap
  std::uint32_t size_ = 0;
  Member* members_ = nullptr;  // null when never filled; on the heap, the capacity sits before them
};

class Value {
 public:
  Value() noexcept : scalar_{} {}
  Value(std::nullptr_t) noexcept : scalar_{} {}
  Value(bool flag) noexcept : scalar_{Kind::boolean, {}, {}} { scalar_.boolean = flag; }
  // Integers are stored by sign: non-negative ones as unsigned.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) noexcept : scalar_{Kind::unsigned_integer, {}, {}} {
    if constexpr (std::is_signed_v<T>) {
      if (number < 0) {
        scalar_.kind = Kind::signed_integer;
        scalar_.i64 = static_cast<std::int64_t>(number);
        return;
      }
    }
    scalar_.u64 = static_cast<std::uint64_t>(number);
  }
  Value(double number) noexcept : scalar_{Kind::floating, {}, {}} { scalar_.floating = number; }
  Value(String text) noexcept : string_(std::move(text)) {}
  Value(std::string_view text) : string_(text) {}
  Value(std::string const& text) : string_(text) {}
  Value(char const* text) : string_(text) {}
  Value(Array items) noexcept : array_(std::move(items)) {}
  Value(Object members) noexcept : object_(std::move(members)) {}

  Value(Value const& other);
  // Inline: values move often, as containers grow and results pass up.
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
  Array const* as_array() const { return kind() == Kind::array ? &array_ : nullptr; }
  Object const* as_object() const { return kind() == Kind::object ? &object_ : nullptr; }
  Array* as_array() { return kind() == Kind::array ? &array_ : nullptr; }
  Object* as_object() { return kind() == Kind::object ? &object_ : nullptr; }

  // Unchecked access, for code that has switched on kind() already.
  bool boolean() const { return scalar_.boolean; }
  std::uint64_t u64() const { return scalar_.u64; }
  std::int64_t i64() const { return scalar_.i64; }
  double floating() const { return scalar_.floating; }
  std::string_view string() const { return string_.view(); }
  Array const& array() const { return array_; }
  Object const& object() const { return object_; }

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
    std::uint8_t unused[7];  // named, so that copies of a scalar write all 16 bytes
    union {
      bool boolean;
      std::uint64_t u64;
      std::int64_t i64;
      double floating;
    };
  };
  // Constructs the alternative `other` holds, moved from it.
  void take(Value&& other) noexcept {
    switch (other.kind()) {
      case Kind::string: new (&string_) String(std::move(other.string_)); break;
      case Kind::array: new (&array_) Array(std::move(other.array_)); break;
      case Kind::object: new (&object_) Object(std::move(other.object_)); break;
      default: new (&scalar_) Scalar(other.scalar_); break;
    }
  }
  void destroy() noexcept;

  union {
    Scalar scalar_;
    String string_;
    Array array_;
    Object object_;
  };
};
static_assert(sizeof(Value) == 16);

struct Member {
  String name;
  Value value;

  bool operator==(Member const& other) const = default;
};

// Defined here, where Value and Member are complete.
inline Value const* Array::end() const noexcept { return items_ + size_; }
inline Value const& Array::operator[](std::size_t index) const noexcept { return items_[index]; }
inline Value* Array::end() { return begin() + size_; }
inline Value& Array::operator[](std::size_t index) { return begin()[index]; }
inline Member const* Object::end() const noexcept { return members_ + size_; }
inline Member* Object::end() { return begin() + size_; }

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
