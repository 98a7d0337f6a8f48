// Internal to core/json_*: the blocks behind strings, arrays and objects,
// and the arena that holds the blocks of a tree the reader builds.
//
// A block on the heap belongs to one value. A block in an arena never
// changes after the reader fills it; every value outside the arena that
// refers to one of its blocks holds one reference to the arena, and the
// whole arena goes in one step with the last of them. Values inside arena
// blocks hold no reference and are never destroyed one by one.
#pragma once

#include <atomic>
#include <cstddef>

namespace mb::json::detail {

class Arena {
 public:
  // A new arena with one reference (its builder's) and a first chunk sized
  // for a tree of about `expected_bytes`.
  static Arena* create(std::size_t expected_bytes);

  Arena(Arena const&) = delete;
  Arena& operator=(Arena const&) = delete;

  // 8-byte aligned memory; only the builder allocates, before it shares the arena.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - next_) < bytes) return allocate_slow(bytes);
    void* const block = next_;
    next_ += bytes;
    return block;
  }

  void retain() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  // Frees every chunk when this was the last reference.
  void release() noexcept {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

 private:
  struct Chunk {
    Chunk* previous;
  };

  Arena(char* next, char* end) : next_(next), end_(end) {}
  void* allocate_slow(std::size_t bytes);
  void destroy() noexcept;

  std::atomic<std::size_t> references_{1};
  Chunk* chunks_ = nullptr;  // chunks after the first, which holds the arena itself
  std::size_t chunk_bytes_ = 0;
  char* next_;
  char* end_;
};

// The header of a string block; the text follows it.
struct StringBlock {
  Arena* arena;  // null: on the heap, owned by one String
  std::size_t size;

  char* text() { return reinterpret_cast<char*>(this + 1); }
  char const* text() const { return reinterpret_cast<char const*>(this + 1); }
};

// The header of an array or object block; `capacity` items follow it, the
// first `size` of them alive.
template <class T>
struct Block {
  Arena* arena;  // null: on the heap, owned by one Array or Object
  std::size_t size;
  std::size_t capacity;

  T* items() { return reinterpret_cast<T*>(this + 1); }
  T const* items() const { return reinterpret_cast<T const*>(this + 1); }
};

}  // namespace mb::json::detail
