/*
 * Implements the storage behind JSON values: strings, arrays and objects whose items live either
 * in a shared arena block or in a heap block of their own. An offset of zero means heap; any other
 * offset leads to the arena, which is retained on copy and released when let go. Copying an
 * arena-backed container is therefore cheap, and the first access that could change it goes
 * through own(), which moves its items to the heap. Objects keep their members sorted by name
 * without repeats, and lookup, insertion and comparison all depend on that order. Value holds one
 * of these containers or a scalar and passes copying, destruction and comparison on to it.
 */
#include "core/json/json_value.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace mb::json {

namespace {

// Sizes are stored as 32-bit numbers, so each growth path and long string is checked against this
// before its size is narrowed.
constexpr std::size_t kMostItems = std::numeric_limits<std::uint32_t>::max();

void* allocate_or_throw(std::size_t bytes) {
  void* const memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// Heap blocks of arrays and objects: the capacity, then the items.
struct HeapHeader {
  std::size_t capacity;
};
// Items start right after the header, so its size must be a multiple of their alignment or the
// first item would be misaligned.
static_assert(sizeof(HeapHeader) % alignof(Value) == 0);

// Valid only for heap blocks made by new_heap_items. Check that offset_ is zero, or call own(),
// before getting here.
template <class T>
HeapHeader* header_of(T* items) {
  return reinterpret_cast<HeapHeader*>(items) - 1;
}

// Returns raw storage: the caller constructs the items and counts them itself.
template <class T>
T* new_heap_items(std::size_t capacity) {
  if (capacity > kMostItems) throw std::length_error("too many JSON items");
  auto* const header = static_cast<HeapHeader*>(allocate_or_throw(sizeof(HeapHeader) + capacity * sizeof(T)));
  header->capacity = capacity;
  return reinterpret_cast<T*>(header + 1);
}

// `size` must be the number of constructed items, not the capacity. Moved-from items count too, as
// they still need destroying.
template <class T>
void free_heap_items(T* items, std::size_t size) noexcept {
  std::destroy_n(items, size);
  std::free(header_of(items));
}

// Heap copies of `size` items, with room for `capacity`. Copying an item of an
// arena block shares that item's own blocks.
template <class T>
T* copy_to_heap(T const* items, std::size_t size, std::size_t capacity) {
  T* const copy = new_heap_items<T>(capacity);
  std::size_t made = 0;
  try {
    for (; made < size; ++made) new (copy + made) T(items[made]);
  } catch (...) {
    // Undoes only the items already built, so a throw halfway leaks nothing and leaves the source
    // as it was.
    free_heap_items(copy, made);
    throw;
  }
  return copy;
}

// Moves heap items into a block of a larger capacity.
template <class T>
T* grow(T* items, std::size_t size, std::size_t capacity) {
  T* const larger = new_heap_items<T>(capacity);
  for (std::size_t i = 0; i < size; ++i) new (larger + i) T(std::move(items[i]));
  // The old items have been moved from but still exist, so they are destroyed with their block. A
  // container that never held anything has no block to free.
  if (items != nullptr) free_heap_items(items, size);
  return larger;
}

template <class T>
std::size_t capacity_of(T* items) {
  return items == nullptr ? 0 : header_of(items)->capacity;
}

// Starts at 4 and doubles: 0, 4, 8, 16. A full block of 5 items, as a copy may have, grows to 10.
std::size_t next_capacity(std::size_t capacity) { return std::min(std::max<std::size_t>(4, capacity * 2), kMostItems); }

}  // namespace

// String

void String::store_long(std::string_view text) {
  if (text.size() > kMostItems) throw std::length_error("JSON string too long");
  char* const copy = static_cast<char*>(allocate_or_throw(text.size()));
  std::memcpy(copy, text.data(), text.size());
  set_long(copy, static_cast<std::uint32_t>(text.size()), 0);
}

// The raw copy of text_ is all a short string needs. For a long one it also brings over the
// pointer and offset, so an arena string only has to add its own retain, while a heap string must
// get a separate buffer.
String::String(String const& other) : kind_(Kind::string), size_(other.size_) {
  std::memcpy(text_, other.text_, sizeof text_);
  if (size_ != kLong) return;
  if (detail::ChunkOffset const offset = long_offset(); offset != 0) {
    detail::Arena::of(long_text(), offset).retain();
    return;
  }
  size_ = 0;  // stays valid if the copy throws
  store_long(other.view());
}

String& String::operator=(String const& other) {
  if (this != &other) *this = String(other);
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    if (size_ == kLong) release();
    size_ = other.size_;
    std::memcpy(text_, other.text_, sizeof text_);
    // The buffer now belongs to this string. Making the source an empty short string keeps it from
    // releasing the same buffer.
    other.size_ = 0;
  }
  return *this;
}

void String::release() noexcept {
  if (detail::ChunkOffset const offset = long_offset(); offset != 0) {
    detail::Arena::of(long_text(), offset).release();
  } else {
    std::free(const_cast<char*>(long_text()));
  }
}

// Array

Array::Array(std::initializer_list<Value> items) {
  if (items.size() == 0) return;
  items_ = copy_to_heap(items.begin(), items.size(), items.size());
  size_ = static_cast<std::uint32_t>(items.size());
}

// An arena block is shared by retaining it; a heap block is copied item by item, with a capacity
// of exactly its size.
Array::Array(Array const& other) : offset_(other.offset_), size_(other.size_) {
  if (other.items_ == nullptr) return;
  if (offset_ != 0) {
    detail::Arena::of(other.items_, offset_).retain();
    items_ = other.items_;
    return;
  }
  items_ = copy_to_heap(other.items_, size_, size_);
}

Array& Array::operator=(Array const& other) {
  if (this != &other) *this = Array(other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    // `other` may be an item of this array: take it before letting go.
    Array taken(std::move(other));
    if (items_ != nullptr) release();
    offset_ = std::exchange(taken.offset_, 0);
    size_ = std::exchange(taken.size_, 0);
    items_ = std::exchange(taken.items_, nullptr);
  }
  return *this;
}

void Array::release() noexcept {
  if (offset_ != 0) {
    detail::Arena::of(items_, offset_).release();
  } else {
    free_heap_items(items_, size_);
  }
  offset_ = 0;
  size_ = 0;
  items_ = nullptr;
}

// Must run before any write, and before capacity_of, which reads a heap header. The copy is made
// before the arena is released, so a throw leaves the array unchanged, and the items stay alive
// while they are copied.
void Array::own() {
  if (offset_ == 0) return;
  Value* const copy = copy_to_heap(items_, size_, size_);
  detail::Arena::of(items_, offset_).release();
  offset_ = 0;
  items_ = copy;
}

// Mutable access, even just to read, moves an arena-backed array to the heap and may throw. Const
// access doesn't.
Value* Array::begin() {
  own();
  return items_;
}

void Array::reserve(std::size_t capacity) {
  own();
  if (capacity > capacity_of(items_)) items_ = grow(items_, size_, capacity);
}

// Taking the value by copy or move first makes it fine to append an item of this same array:
// growing can't pull it away.
void Array::push_back(Value value) {
  own();
  if (size_ == capacity_of(items_)) {
    if (size_ == kMostItems) throw std::length_error("too many JSON items");
    items_ = grow(items_, size_, next_capacity(size_));
  }
  new (items_ + size_) Value(std::move(value));
  ++size_;
}

bool Array::operator==(Array const& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

// Object

namespace {

// Compares the bytes of the names, not any locale's order. Sorting and lower_bound must use the
// same order, or lookups would miss members.
bool member_less(Member const& a, Member const& b) { return a.name.view() < b.name.view(); }

}  // namespace

Object::Object(std::initializer_list<Member> members) : Object(from_unsorted(std::vector<Member>(members))) {}

Object::Object(Object const& other) : offset_(other.offset_), size_(other.size_) {
  if (other.members_ == nullptr) return;
  if (offset_ != 0) {
    detail::Arena::of(other.members_, offset_).retain();
    members_ = other.members_;
    return;
  }
  members_ = copy_to_heap(other.members_, size_, size_);
}

Object& Object::operator=(Object const& other) {
  if (this != &other) *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    // `other` may be a member's value inside this object: take it before letting go.
    Object taken(std::move(other));
    if (members_ != nullptr) release();
    offset_ = std::exchange(taken.offset_, 0);
    size_ = std::exchange(taken.size_, 0);
    members_ = std::exchange(taken.members_, nullptr);
  }
  return *this;
}

void Object::release() noexcept {
  if (offset_ != 0) {
    detail::Arena::of(members_, offset_).release();
  } else {
    free_heap_items(members_, size_);
  }
  offset_ = 0;
  size_ = 0;
  members_ = nullptr;
}

void Object::own() {
  if (offset_ == 0) return;
  Member* const copy = copy_to_heap(members_, size_, size_);
  detail::Arena::of(members_, offset_).release();
  offset_ = 0;
  members_ = copy;
}

Member* Object::begin() {
  own();
  return members_;
}

Object Object::from_unsorted(std::vector<Member> members) {
  bool sorted = true;
  // Demands strictly rising names, so a repeated name also counts as unsorted and takes the
  // sorting path.
  for (std::size_t i = 1; i < members.size() && sorted; ++i) sorted = member_less(members[i - 1], members[i]);
  if (!sorted) {
    if (members.size() <= 16) {
      // Small objects are the common case: a stable insertion sort allocates nothing.
      for (std::size_t i = 1; i < members.size(); ++i) {
        // Swaps only when strictly less, so equal names keep their input order. The removal of
        // repeats below needs that to find the last one.
        for (std::size_t j = i; j > 0 && member_less(members[j], members[j - 1]); --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), member_less);
    }
  }
  Object object;
  if (members.empty()) return object;
  // Sized for all members, so repeats leave spare capacity. For b:1, a:2, b:3 the sorted list is
  // a:2, b:1, b:3; b:1 is dropped, giving size 2 in a block for 3.
  object.members_ = new_heap_items<Member>(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A repeated name keeps its last value.
    if (i + 1 < members.size() && members[i].name == members[i + 1].name) continue;
    new (object.members_ + object.size_) Member(std::move(members[i]));
    ++object.size_;
  }
  return object;
}

// Gives an index, not a pointer, because own() and grow() may replace the block between the search
// and the use. An index equal to size_ means that all names are smaller.
std::size_t Object::lower_bound(std::string_view name) const noexcept {
  Member const* const first = begin();
  auto const found = std::lower_bound(first, end(), name,
                                      [](Member const& m, std::string_view n) { return m.name.view() < n; });
  return static_cast<std::size_t>(found - first);
}

Value const* Object::find(std::string_view name) const {
  std::size_t const at = lower_bound(name);
  return at < size_ && members_[at].name == name ? &members_[at].value : nullptr;
}

Value* Object::find(std::string_view name) {
  std::size_t const at = lower_bound(name);
  if (at == size_ || members_[at].name != name) return nullptr;
  // own() runs only on a hit, so looking for an absent name never copies a shared block.
  return &begin()[at].value;
}

Value& Object::set(std::string_view name, Value value) {
  std::size_t const at = lower_bound(name);
  if (at < size_ && members_[at].name == name) {
    Value& slot = begin()[at].value;
    slot = std::move(value);
    return slot;
  }
  // Built before the block can change: `name` may view text held inside this object, which own()
  // or grow() could free.
  Member added{String(name), std::move(value)};
  own();
  if (size_ == capacity_of(members_)) {
    if (size_ == kMostItems) throw std::length_error("too many JSON members");
    members_ = grow(members_, size_, next_capacity(size_));
  }
  std::size_t const count = size_;
  if (at == count) {
    new (members_ + count) Member(std::move(added));
  } else {
    // The slot past the end is raw memory, so it must be constructed, while the others are
    // assigned. Inserting at 1 among 3 members constructs slot 3 from slot 2, moves slot 1 to slot
    // 2 and puts the new member in slot 1.
    new (members_ + count) Member(std::move(members_[count - 1]));
    std::move_backward(members_ + at, members_ + count - 1, members_ + count);
    members_[at] = std::move(added);
  }
  ++size_;
  return members_[at].value;
}

bool Object::erase(std::string_view name) {
  std::size_t const at = lower_bound(name);
  if (at == size_ || members_[at].name != name) return false;
  Member* const members = begin();
  // Closes the gap by moving later members down one, which keeps the order. Erasing index 1 of 4
  // fills slots 1 and 2, then slot 3 is destroyed. The capacity stays.
  std::move(members + at + 1, members + size_, members + at);
  --size_;
  std::destroy_at(members + size_);
  return true;
}

// Since both sides are sorted, the order in which members were added makes no difference.
bool Object::operator==(Object const& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

// Value

void Value::destroy() noexcept {
  switch (kind()) {
    case Kind::string: string_.~String(); break;
    case Kind::array: array_.~Array(); break;
    case Kind::object: object_.~Object(); break;
    default: return;
  }
  // Puts a live scalar back into the storage, so the value can still be destroyed or assigned to.
  // Scalars need no cleanup and return above unchanged.
  new (&scalar_) Scalar{};
}

// Constructs just the alternative that `other` holds; assigning to it instead would use an object
// that doesn't exist yet.
Value::Value(Value const& other) {
  switch (other.kind()) {
    case Kind::string: new (&string_) String(other.string_); break;
    case Kind::array: new (&array_) Array(other.array_); break;
    case Kind::object: new (&object_) Object(other.object_); break;
    default: new (&scalar_) Scalar(other.scalar_); break;
  }
}

Value& Value::operator=(Value const& other) {
  if (this != &other) *this = Value(other);  // the copy may throw before this is touched
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (a member being hoisted): move it out first.
    Value taken(std::move(other));
    destroy();
    take(std::move(taken));
  }
  return *this;
}

bool Value::is_number() const noexcept {
  return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer || kind() == Kind::floating;
}

std::optional<double> Value::number_as_double() const {
  switch (kind()) {
    // Large integers are rounded: 9007199254740993, which is 2^53 + 1, becomes 9007199254740992.
    case Kind::unsigned_integer: return static_cast<double>(scalar_.u64);
    case Kind::signed_integer: return static_cast<double>(scalar_.i64);
    case Kind::floating: return scalar_.floating;
    default: return std::nullopt;
  }
}

bool Value::operator==(Value const& other) const {
  // Numbers of different kinds are unequal even when their values match, so an unsigned 1 differs
  // from a floating 1.0. Callers who want numeric equality can compare number_as_double().
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return scalar_.boolean == other.scalar_.boolean;
    case Kind::unsigned_integer: return scalar_.u64 == other.scalar_.u64;
    case Kind::signed_integer: return scalar_.i64 == other.scalar_.i64;
    // Ordinary floating comparison: NaN differs from itself, so a value containing one isn't equal
    // to its own copy, while 0.0 equals -0.0.
    case Kind::floating: return scalar_.floating == other.scalar_.floating;
    case Kind::string: return string_ == other.string_;
    case Kind::array: return array_ == other.array_;
    case Kind::object: return object_ == other.object_;
  }
  return false;
}

}  // namespace mb::json
