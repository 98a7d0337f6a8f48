#include "core/json_value.h"

#include <algorithm>
#include <new>

namespace mb::json {

namespace {

bool name_less(Object::Member const& a, Object::Member const& b) { return a.first < b.first; }

}  // namespace

Object::Object(std::initializer_list<Member> members) : Object(from_unsorted(std::vector<Member>(members))) {}

Object Object::from_unsorted(std::vector<Member> members) {
  Object object;
  bool sorted = true;
  for (std::size_t i = 1; i < members.size() && sorted; ++i) sorted = members[i - 1].first < members[i].first;
  if (!sorted) {
    if (members.size() <= 16) {
      // Small objects are the common case: a stable insertion sort allocates nothing.
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && members[j].first < members[j - 1].first; --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), name_less);
    }
    // A repeated name keeps its last value.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  }
  object.members_ = std::move(members);
  return object;
}

Value& Object::set(std::string name, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](Member const& m, std::string const& n) { return m.first < n; });
  if (it != members_.end() && it->first == name) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(name), std::move(value))->second;
}

Value const* Object::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](Member const& m, std::string_view n) { return std::string_view(m.first) < n; });
  return it != members_.end() && it->first == name ? &it->second : nullptr;
}

Value* Object::find(std::string_view name) {
  return const_cast<Value*>(static_cast<Object const*>(this)->find(name));
}

bool Object::erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](Member const& m, std::string_view n) { return std::string_view(m.first) < n; });
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

bool Object::operator==(Object const& other) const { return members_ == other.members_; }

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: string_.~basic_string(); break;
    case Kind::array: array_.~Array(); break;
    case Kind::object: object_.~Object(); break;
    default: break;
  }
  kind_ = Kind::null;
}

void Value::construct_from(Value const& other) {
  switch (other.kind_) {
    case Kind::null: break;
    case Kind::boolean: boolean_ = other.boolean_; break;
    case Kind::unsigned_integer: unsigned_ = other.unsigned_; break;
    case Kind::signed_integer: signed_ = other.signed_; break;
    case Kind::floating: floating_ = other.floating_; break;
    case Kind::string: new (&string_) std::string(other.string_); break;
    case Kind::array: new (&array_) Array(other.array_); break;
    case Kind::object: new (&object_) Object(other.object_); break;
  }
  kind_ = other.kind_;
}

void Value::construct_from(Value&& other) noexcept {
  switch (other.kind_) {
    case Kind::null: break;
    case Kind::boolean: boolean_ = other.boolean_; break;
    case Kind::unsigned_integer: unsigned_ = other.unsigned_; break;
    case Kind::signed_integer: signed_ = other.signed_; break;
    case Kind::floating: floating_ = other.floating_; break;
    case Kind::string: new (&string_) std::string(std::move(other.string_)); break;
    case Kind::array: new (&array_) Array(std::move(other.array_)); break;
    case Kind::object: new (&object_) Object(std::move(other.object_)); break;
  }
  kind_ = other.kind_;
}

Value::Value(Value const& other) { construct_from(other); }

Value& Value::operator=(Value const& other) {
  if (this != &other) {
    Value copy(other);  // may throw before this is touched
    destroy();
    construct_from(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (a member being hoisted): move it out first.
    Value taken;
    taken.construct_from(std::move(other));
    destroy();
    construct_from(std::move(taken));
  }
  return *this;
}

bool Value::is_number() const {
  return kind_ == Kind::unsigned_integer || kind_ == Kind::signed_integer || kind_ == Kind::floating;
}

std::optional<double> Value::number_as_double() const {
  switch (kind_) {
    case Kind::unsigned_integer: return static_cast<double>(unsigned_);
    case Kind::signed_integer: return static_cast<double>(signed_);
    case Kind::floating: return floating_;
    default: return std::nullopt;
  }
}

bool Value::operator==(Value const& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null: return true;
    case Kind::boolean: return boolean_ == other.boolean_;
    case Kind::unsigned_integer: return unsigned_ == other.unsigned_;
    case Kind::signed_integer: return signed_ == other.signed_;
    case Kind::floating: return floating_ == other.floating_;
    case Kind::string: return string_ == other.string_;
    case Kind::array: return array_ == other.array_;
    case Kind::object: return object_ == other.object_;
  }
  return false;
}

}  // namespace mb::json
