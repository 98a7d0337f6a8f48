#include "core/json_arena.h"

#include <algorithm>
#include <cstdlib>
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
  std::size_t const chunk = std::clamp(expected_bytes, kSmallestChunk, kLargestFirstChunk);
  // The arena lives at the start of its first chunk.
  char* const memory = static_cast<char*>(allocate_or_throw(sizeof(Arena) + chunk));
  auto* const arena = new (memory) Arena(memory + sizeof(Arena), memory + sizeof(Arena) + chunk);
  arena->chunk_bytes_ = chunk;
  return arena;
}

void* Arena::allocate_slow(std::size_t bytes) {
  bool const own_chunk = bytes > kLargestChunk / 2;
  std::size_t const chunk = own_chunk ? bytes : std::max(bytes, std::min(chunk_bytes_ * 2, kLargestChunk));
  char* const memory = static_cast<char*>(allocate_or_throw(sizeof(Chunk) + chunk));
  chunks_ = new (memory) Chunk{chunks_};
  char* const start = memory + sizeof(Chunk);
  if (own_chunk) return start;
  chunk_bytes_ = chunk;
  next_ = start + bytes;
  end_ = start + chunk;
  return start;
}

void Arena::destroy() noexcept {
  for (Chunk* chunk = chunks_; chunk != nullptr;) {
    Chunk* const previous = chunk->previous;
    std::free(chunk);
    chunk = previous;
  }
  this->~Arena();
  std::free(this);
}

}  // namespace mb::json::detail
