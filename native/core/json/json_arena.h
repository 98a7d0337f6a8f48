// Internal to core/json: the arena that holds the strings, arrays and
// objects of a tree the reader builds.
//
// Blocks in an arena never change after the reader fills them. Every value
// outside the arena that refers to one of its blocks holds one reference to
// the arena, and the whole arena goes in one step with the last of them.
// Values inside arena blocks hold no reference and are never destroyed one
// by one.
//
// Blocks carry no header: a value that refers to one also keeps the block's
// distance from the start of its chunk, and each chunk starts with a pointer
// to its arena.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mb::json::detail {

// A block's distance from the start of its chunk, in 8-byte steps; 0 for a
// block that is not in an arena.
using ChunkOffset = std::uint16_t;

class Arena {
 public:
  struct Placed {
    void* memory;
    ChunkOffset offset;
  };

  // A new arena with one reference (its builder's) and a first chunk sized
  // for a tree of about `expected_bytes`.
  static Arena* create(std::size_t expected_bytes);
  // The arena of a block, from the offset it was placed at.
  static Arena& of(void const* block, ChunkOffset offset) noexcept {
    return *reinterpret_cast<Chunk const*>(static_cast<char const*>(block) - offset * kStep)->arena;
  }

  Arena(Arena const&) = delete;
  Arena& operator=(Arena const&) = delete;

  // 8-byte aligned memory; only the builder allocates, before it shares the arena.
  Placed allocate(std::size_t bytes) {
    bytes = (bytes + kStep - 1) & ~(kStep - 1);
    if (static_cast<std::size_t>(end_ - next_) < bytes) return allocate_slow(bytes);
    Placed const placed{next_, static_cast<ChunkOffset>((next_ - chunk_) / kStep)};
    next_ += bytes;
    return placed;
  }

  void retain() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  // Frees every chunk when this was the last reference.
  void release() noexcept {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

 private:
  static constexpr std::size_t kStep = 8;

  struct Chunk {
    Arena* arena;
    Chunk* previous;
  };

  Arena() = default;
  Placed allocate_slow(std::size_t bytes);
  void destroy() noexcept;

  std::atomic<std::size_t> references_{1};
  Chunk* chunks_ = nullptr;  // the newest chunk; the first one holds the arena itself
  std::size_t chunk_bytes_ = 0;
  char* chunk_ = nullptr;    // the chunk that `next_` is in
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace mb::json::detail
