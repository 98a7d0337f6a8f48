// The in-memory JSON value: null, boolean, number, string, array, object.
//
// Numbers keep the class the reader found: a non-negative integer that fits
// 64 bits is `unsigned_integer`, a negative one that fits is `signed_integer`
// (a signed value is always negative), anything else is `floating`.
// Objects hold each name once, in ascending byte order of the names, so
// every writer sees the same member order without sorting again.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mb::json {

class Value;
using Array = std::vector<Value>;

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

// Members sorted by name (byte order), each name once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Inserts or replaces (a repeated name keeps the later value).
  Value& set(std::string name, Value value);
  Value const* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool erase(std::string_view name);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  bool operator==(Object const& other) const;

  // For the reader: takes members in any order with repeats, sorts them
  // stably and keeps the last of each name.
  static Object from_unsorted(std::vector<Member> members);

 private:
  friend struct TreeBuilder;  // the reader hands over members already sorted

  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool flag) noexcept : kind_(Kind::boolean), boolean_(flag) {}
  // Integers are stored by sign: non-negative ones as unsigned.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T number) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (number < 0) {
        kind_ = Kind::signed_integer;
        signed_ = static_cast<std::int64_t>(number);
        return;
      }
    }
    kind_ = Kind::unsigned_integer;
    unsigned_ = static_cast<std::uint64_t>(number);
  }
  Value(double number) noexcept : kind_(Kind::floating), floating_(number) {}
  Value(std::string text) noexcept : kind_(Kind::string), string_(std::move(text)) {}
  Value(std::string_view text) : kind_(Kind::string), string_(text) {}
  Value(char const* text) : kind_(Kind::string), string_(text) {}
  Value(Array items) noexcept : kind_(Kind::array), array_(std::move(items)) {}
  Value(Object members) noexcept : kind_(Kind::object), object_(std::move(members)) {}

  Value(Value const& other);
  // Inline: the reader moves every value it builds at least once.
  Value(Value&& other) noexcept : kind_(other.kind_) {
    switch (kind_) {
      case Kind::null: break;
      case Kind::boolean: boolean_ = other.boolean_; break;
      case Kind::unsigned_integer: unsigned_ = other.unsigned_; break;
      case Kind::signed_integer: signed_ = other.signed_; break;
      case Kind::floating: floating_ = other.floating_; break;
      case Kind::string: new (&string_) std::string(std::move(other.string_)); break;
      case Kind::array: new (&array_) Array(std::move(other.array_)); break;
      case Kind::object: new (&object_) Object(std::move(other.object_)); break;
    }
  }
  Value& operator=(Value const& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::string) destroy();  // scalars own nothing
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_number() const;

  // Typed access: a pointer to the payload, or null when the kind differs.
  bool const* as_bool() const { return kind_ == Kind::boolean ? &boolean_ : nullptr; }
  std::uint64_t const* as_u64() const { return kind_ == Kind::unsigned_integer ? &unsigned_ : nullptr; }
  std::int64_t const* as_i64() const { return kind_ == Kind::signed_integer ? &signed_ : nullptr; }
  double const* as_double() const { return kind_ == Kind::floating ? &floating_ : nullptr; }
  std::string const* as_string() const { return kind_ == Kind::string ? &string_ : nullptr; }
  Array const* as_array() const { return kind_ == Kind::array ? &array_ : nullptr; }
  Object const* as_object() const { return kind_ == Kind::object ? &object_ : nullptr; }
  std::string* as_string() { return kind_ == Kind::string ? &string_ : nullptr; }
  Array* as_array() { return kind_ == Kind::array ? &array_ : nullptr; }
  Object* as_object() { return kind_ == Kind::object ? &object_ : nullptr; }

  // Unchecked access, for code that has switched on kind() already.
  bool boolean() const { return boolean_; }
  std::uint64_t u64() const { return unsigned_; }
  std::int64_t i64() const { return signed_; }
  double floating() const { return floating_; }
  std::string const& string() const { return string_; }
  Array const& array() const { return array_; }
  Object const& object() const { return object_; }

  // Any number as a 64-bit float (integers rounded to nearest); none otherwise.
  std::optional<double> number_as_double() const;
  // The member of an object, or null when this is not an object or lacks it.
  Value const* find(std::string_view name) const;

  bool operator==(Value const& other) const;

 private:
  void destroy() noexcept;
  void construct_from(Value const& other);
  void construct_from(Value&& other) noexcept;

  Kind kind_ = Kind::null;
  union {
    bool boolean_;
    std::uint64_t unsigned_;
    std::int64_t signed_;
    double floating_;
    std::string string_;
    Array array_;
    Object object_;
  };
};

// Defined here, where Value is complete.
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

inline Value const* Value::find(std::string_view name) const {
  auto const* object = as_object();
  return object ? object->find(name) : nullptr;
}

}  // namespace mb::json
