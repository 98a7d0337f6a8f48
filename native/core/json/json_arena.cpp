#include "core/json/json_arena.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

namespace mb::json::detail {

namespace {

constexpr std::size_t kSmallestChunk = 256;
constexpr std::size_t kLargestFirstChunk = 4 * 1024;
// Chunks grow to this size and no further; a block larger than half of it
// gets a chunk of its own.
constexpr std::size_t kLargestChunk = 64 * 1024;

void* allocate_or_throw(std::size_t bytes) {
  void* const memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

Arena* Arena::create(std::size_t expected_bytes) {
  static_assert((kLargestFirstChunk + kLargestChunk + 256) / kStep <= std::numeric_limits<ChunkOffset>::max());
  static_assert(sizeof(Chunk) % kStep == 0 && sizeof(Arena) % kStep == 0);
  std::size_t const bytes = std::clamp(expected_bytes, kSmallestChunk, kLargestFirstChunk);
  // The first chunk holds the arena itself, after the chunk's own header.
  char* const memory = static_cast<char*>(allocate_or_throw(sizeof(Chunk) + sizeof(Arena) + bytes));
  auto* const arena = new (memory + sizeof(Chunk)) Arena();
  arena->chunks_ = new (memory) Chunk{arena, nullptr};
  arena->chunk_bytes_ = bytes;
  arena->chunk_ = memory;
  arena->next_ = memory + sizeof(Chunk) + sizeof(Arena);
  arena->end_ = arena->next_ + bytes;
  return arena;
}

Arena::Placed Arena::allocate_slow(std::size_t bytes) {
  bool const own_chunk = bytes > kLargestChunk / 2;
  std::size_t const size = own_chunk ? bytes : std::max(bytes, std::min(chunk_bytes_ * 2, kLargestChunk));
  char* const memory = static_cast<char*>(allocate_or_throw(sizeof(Chunk) + size));
  chunks_ = new (memory) Chunk{this, chunks_};
  Placed const placed{memory + sizeof(Chunk), static_cast<ChunkOffset>(sizeof(Chunk) / kStep)};
  if (!own_chunk) {
    chunk_bytes_ = size;
    chunk_ = memory;
    next_ = memory + sizeof(Chunk) + bytes;
    end_ = memory + sizeof(Chunk) + size;
  }
  return placed;
}

void Arena::destroy() noexcept {
  Chunk* chunk = chunks_;
  while (chunk->previous != nullptr) {
    Chunk* const previous = chunk->previous;
    std::free(chunk);
    chunk = previous;
  }
  this->~Arena();
  std::free(chunk);  // the first chunk, which held the arena
}

}  // namespace mb::json::detail
