/*
 * Implements JSON values whose strings, arrays and objects live either in heap blocks with one
 * owner or in blocks of a shared arena. Copying a value with a heap block copies the contents,
 * while copying one with an arena block only retains the arena. Shared blocks are not changed in
 * place: methods that may change an array or object first call own(), which swaps an arena block
 * for a heap copy. Objects stay sorted by name without repeats; from_unsorted() sets this up,
 * set() and erase() keep it, and lookups depend on it for their binary search.
 */
#include "core/json_value.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace mb::json {

namespace {

void* allocate_or_throw(std::size_t bytes) {
  void* const memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

template <class T>
detail::Block<T>* new_heap_block(std::size_t capacity) {
  auto* const block = static_cast<detail::Block<T>*>(allocate_or_throw(sizeof(detail::Block<T>) + capacity * sizeof(T)));
  block->arena = nullptr;
  // Counts the items that have been constructed, not the room for them. Whoever fills the block
  // raises it item by item, and free_heap_block() destroys exactly that many.
  block->size = 0;
  block->capacity = capacity;
  return block;
}

template <class T>
void free_heap_block(detail::Block<T>* block) noexcept {
  std::destroy_n(block->items(), block->size);
  std::free(block);
}

// A heap block of `capacity` holding copies of `source`'s items. Copying an
// item of an arena block shares that item's own blocks.
template <class T>
detail::Block<T>* copy_to_heap(detail::Block<T> const* source, std::size_t capacity) {
  auto* const block = new_heap_block<T>(capacity);
  try {
    // `size` goes up only after an item's constructor returns, so if a copy throws, the handler
    // destroys the finished items and no raw memory.
    for (; block->size < source->size; ++block->size) new (block->items() + block->size) T(source->items()[block->size]);
  } catch (...) {
    free_heap_block(block);
    throw;
  }
  return block;
}

// Moves a heap block's items into a larger one.
template <class T>
detail::Block<T>* grow(detail::Block<T>* block, std::size_t capacity) {
  auto* const larger = new_heap_block<T>(capacity);
  if (block != nullptr) {
    for (; larger->size < block->size; ++larger->size) {
      new (larger->items() + larger->size) T(std::move(block->items()[larger->size]));
    }
    // The old size still counts the moved-from items, so their destructors run before the memory
    // goes.
    free_heap_block(block);
  }
  return larger;
}

template <class T>
std::size_t next_capacity(detail::Block<T> const* block) {
  return block == nullptr ? 4 : block->capacity * 2;
}

}  // namespace

// String

void String::store_long(std::string_view text, detail::Arena* arena) {
  // The text is stored without a terminating null, so it has to be read by its size.
  std::size_t const bytes = sizeof(detail::StringBlock) + text.size();
  auto* const long_text =
      static_cast<detail::StringBlock*>(arena != nullptr ? arena->allocate(bytes) : allocate_or_throw(bytes));
  // Tells release() later whether to free the block or drop an arena reference. No reference is
  // taken here: a String that is to run release() on an arena block needs one retained for it.
  long_text->arena = arena;
  long_text->size = text.size();
  std::memcpy(long_text->text(), text.data(), text.size());
  set_block(long_text);
}

String::String(String const& other) : kind_(Kind::string), size_(other.size_) {
  // Short text sits inside the String itself, so copying the whole buffer is enough.
  if (size_ != kLong) {
    std::memcpy(text_, other.text_, sizeof text_);
    return;
  }
  detail::StringBlock* const long_text = other.block();
  if (long_text->arena != nullptr) {
    long_text->arena->retain();
    set_block(long_text);
    return;
  }
  size_ = 0;  // stays valid if the copy throws
  store_long(other.view(), nullptr);
}

String& String::operator=(String const& other) {
  if (this != &other) *this = String(other);
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    if (size_ == kLong) release();
    size_ = other.size_;
    // These bytes hold either the short text or the way to the long block, so one copy moves both
    // forms. Setting the other size to 0 then keeps two Strings from releasing the same block.
    std::memcpy(text_, other.text_, sizeof text_);
    other.size_ = 0;
  }
  return *this;
}

void String::release() noexcept {
  detail::StringBlock* const long_text = block();
  if (long_text->arena != nullptr) {
    long_text->arena->release();
  } else {
    std::free(long_text);
  }
}

// Array

Array::Array(std::initializer_list<Value> items) {
  if (items.size() == 0) return;
  block_ = new_heap_block<Value>(items.size());
  for (auto const& item : items) {
    new (block_->items() + block_->size) Value(item);
    ++block_->size;
  }
}

Array::Array(Array const& other) {
  if (other.block_ == nullptr) return;
  // An arena block is shared for the price of one reference, whatever its size; the heap case
  // below copies each item and leaves no spare capacity.
  if (other.block_->arena != nullptr) {
    other.block_->arena->retain();
    block_ = other.block_;
    return;
  }
  block_ = copy_to_heap(other.block_, other.block_->size);
}

Array& Array::operator=(Array const& other) {
  if (this != &other) *this = Array(other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    // `other` may be an item of this array: take it before letting go.
    detail::Block<Value>* const taken = std::exchange(other.block_, nullptr);
    if (block_ != nullptr) release();
    block_ = taken;
  }
  return *this;
}

void Array::release() noexcept {
  if (block_->arena != nullptr) {
    block_->arena->release();
  } else {
    free_heap_block(block_);
  }
  block_ = nullptr;
}

void Array::own() {
  if (block_ == nullptr || block_->arena == nullptr) return;
  // Copied before the arena is released, since that release may free the very block being read;
  // and if the copy throws, the array is unchanged. Items with arena blocks of their own retain
  // the arena again, so it can outlive this call.
  detail::Block<Value>* const copy = copy_to_heap(block_, block_->size);
  block_->arena->release();
  block_ = copy;
}

// Mutable access counts as a change: an arena block is copied to the heap even if the caller only
// reads. The const overload avoids that copy. Pointers taken from the arena block before this call
// do not refer to the new one.
Value* Array::begin() {
  own();
  return block_ != nullptr ? block_->items() : nullptr;
}

void Array::reserve(std::size_t capacity) {
  own();
  // Never shrinks. An array without a block counts as capacity 0, so reserve(0) on it allocates
  // nothing.
  if (capacity > (block_ != nullptr ? block_->capacity : 0)) block_ = grow(block_, capacity);
}

// The parameter is a separate value by the time the body runs, so pushing a copy of one of this
// array's own items works even when the block is replaced.
void Array::push_back(Value value) {
  own();
  if (block_ == nullptr || block_->size == block_->capacity) block_ = grow(block_, next_capacity(block_));
  new (block_->items() + block_->size) Value(std::move(value));
  ++block_->size;
}

bool Array::operator==(Array const& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

// Object

namespace {

// The one order used for names, by character codes: "Z" comes before "a", and "a" before "aa".
// lower_bound() compares the same way and has to be changed along with it.
bool member_less(Member const& a, Member const& b) { return a.name.view() < b.name.view(); }

}  // namespace

Object::Object(std::initializer_list<Member> members) : Object(from_unsorted(std::vector<Member>(members))) {}

Object::Object(Object const& other) {
  if (other.block_ == nullptr) return;
  if (other.block_->arena != nullptr) {
    other.block_->arena->retain();
    block_ = other.block_;
    return;
  }
  block_ = copy_to_heap(other.block_, other.block_->size);
}

Object& Object::operator=(Object const& other) {
  if (this != &other) *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    // `other` may be a member's value inside this object: take it before letting go.
    detail::Block<Member>* const taken = std::exchange(other.block_, nullptr);
    if (block_ != nullptr) release();
    block_ = taken;
  }
  return *this;
}

void Object::release() noexcept {
  if (block_->arena != nullptr) {
    block_->arena->release();
  } else {
    free_heap_block(block_);
  }
  block_ = nullptr;
}

void Object::own() {
  if (block_ == nullptr || block_->arena == nullptr) return;
  detail::Block<Member>* const copy = copy_to_heap(block_, block_->size);
  block_->arena->release();
  block_ = copy;
}

Member* Object::begin() {
  // Callers can reach the names through this pointer; changing one could break the order that
  // lower_bound() needs.
  own();
  return block_ != nullptr ? block_->items() : nullptr;
}

Object Object::from_unsorted(std::vector<Member> members) {
  bool sorted = true;
  // Demands strictly rising names, so a repeated name also counts as unsorted.
  for (std::size_t i = 1; i < members.size() && sorted; ++i) sorted = member_less(members[i - 1], members[i]);
  if (!sorted) {
    if (members.size() <= 16) {
      // Small objects are the common case: a stable insertion sort allocates nothing.
      for (std::size_t i = 1; i < members.size(); ++i) {
        // Stops at equal names instead of swapping them, so repeats stay in input order. The
        // choice of the last value below depends on that, as it does on stable_sort for more than
        // 16 members.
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
  object.block_ = new_heap_block<Member>(members.size());
  auto* const block = object.block_;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A repeated name keeps its last value.
    if (i + 1 < members.size() && members[i].name == members[i + 1].name) continue;
    new (block->items() + block->size) Member(std::move(members[i]));
    ++block->size;
  }
  return object;
}

// Gives the index of the first name not less than `name`, which is size() if there is none; for a
// missing name it is the place to insert it. Being const, it reads an arena block without copying
// it.
std::size_t Object::lower_bound(std::string_view name) const noexcept {
  Member const* const first = begin();
  auto const found = std::lower_bound(first, end(), name,
                                      [](Member const& m, std::string_view n) { return m.name.view() < n; });
  return static_cast<std::size_t>(found - first);
}

Value const* Object::find(std::string_view name) const {
  std::size_t const at = lower_bound(name);
  return at < size() && begin()[at].name == name ? &begin()[at].value : nullptr;
}

Value* Object::find(std::string_view name) {
  std::size_t const at = lower_bound(name);
  // The check goes through the const begin(), so a miss leaves an arena block shared; only a hit
  // pays for the copy made by the mutable begin() below.
  if (at == size() || static_cast<Object const*>(this)->begin()[at].name != name) return nullptr;
  return &begin()[at].value;
}

Value& Object::set(std::string_view name, Value value) {
  std::size_t const at = lower_bound(name);
  if (at < size() && static_cast<Object const*>(this)->begin()[at].name == name) {
    // `at` still fits after begin() has replaced an arena block, since the copy keeps the items in
    // order.
    Value& slot = begin()[at].value;
    slot = std::move(value);
    return slot;
  }
  // Built before own() and grow() can free the current block, because `name` may be a view of a
  // name inside it.
  Member added{String(name), std::move(value)};
  own();
  if (block_ == nullptr || block_->size == block_->capacity) block_ = grow(block_, next_capacity(block_));
  Member* const items = block_->items();
  std::size_t const count = block_->size;
  if (at == count) {
    new (items + count) Member(std::move(added));
  } else {
    // The slot at `count` is raw memory, so the last item is constructed there, while the others
    // are moved by assignment. Inserting b into a, c, d: d is built in slot 3, c moves to slot 2,
    // and b goes into slot 1.
    new (items + count) Member(std::move(items[count - 1]));
    std::move_backward(items + at, items + count - 1, items + count);
    items[at] = std::move(added);
  }
  ++block_->size;
  return items[at].value;
}

bool Object::erase(std::string_view name) {
  std::size_t const at = lower_bound(name);
  if (at == size() || static_cast<Object const*>(this)->begin()[at].name != name) return false;
  Member* const items = begin();
  // Closes the gap by moving later members down one place. Erasing b from a, b, c moves c into
  // slot 1 and leaves a moved-from member in slot 2, which is destroyed below. If the last member
  // goes, nothing moves.
  std::move(items + at + 1, items + block_->size, items + at);
  --block_->size;
  std::destroy_at(items + block_->size);
  return true;
}

// Both sides are sorted by name, so comparing position by position ignores the order in which
// members were added.
bool Object::operator==(Object const& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

// Value

void Value::destroy() noexcept {
  switch (kind()) {
    case Kind::string: string_.~String(); break;
    case Kind::array: array_.~ArrayHolder(); break;
    case Kind::object: object_.~ObjectHolder(); break;
    // The other kinds own nothing, so the scalar stays as it is.
    default: return;
  }
  // Ends in a state without a block, so destroying the value again releases nothing twice.
  new (&scalar_) Scalar{};
}

void Value::forget() noexcept {
  // Only the reader calls this, on values whose blocks are all in its arena.
  new (&scalar_) Scalar{};
}

Value::Value(Value const& other) {
  // The members share storage, so the one that matches the kind is constructed in place; assigning
  // to it would treat bytes without an object as a live one.
  switch (other.kind()) {
    case Kind::string: new (&string_) String(other.string_); break;
    case Kind::array: new (&array_) ArrayHolder{Kind::array, other.array_.items}; break;
    case Kind::object: new (&object_) ObjectHolder{Kind::object, other.object_.members}; break;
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
    // By now `other` is no longer needed, so it may vanish together with the old contents.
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
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::unsigned_integer: return static_cast<double>(scalar_.u64);
    case Kind::signed_integer: return static_cast<double>(scalar_.i64);
    case Kind::floating: return scalar_.floating;
    default: return std::nullopt;
  }
}

bool Value::operator==(Value const& other) const {
  // Kinds have to match first, so an unsigned 1, a signed 1 and a floating 1.0 are all different.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return scalar_.boolean == other.scalar_.boolean;
    case Kind::unsigned_integer: return scalar_.u64 == other.scalar_.u64;
    case Kind::signed_integer: return scalar_.i64 == other.scalar_.i64;
    // Plain floating comparison: a NaN is unequal even to itself, and so is any array or object
    // that contains one.
    case Kind::floating: return scalar_.floating == other.scalar_.floating;
    case Kind::string: return string_ == other.string_;
    case Kind::array: return array_.items == other.array_.items;
    case Kind::object: return object_.members == other.object_.members;
  }
  return false;
}

}  // namespace mb::json
