// SipHash-1-3 (one compression round, three finalisation rounds) with a
// 128-bit key, 64-bit result.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace mb {

// Streaming form: write() pieces as they come; the result equals
// siphash13 over their concatenation.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);
  void write(ByteView bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t tail_len_ = 0;  // 0..7
  std::uint64_t length_ = 0;  // total bytes written
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView bytes);

// The hash of a canonical absolute path that names an isolated profile:
// keys zero; input the bytes of every "/"-separated non-empty component
// without separators, then the 64-bit value L in little-endian, where L
// starts at 0 and for each component becomes (L + its length) rotated
// right by 2. "/tmp/qualify" hashes to 0xe25e00d931baba83.
std::uint64_t profile_path_hash(std::string_view canonical_path);

}  // namespace mb
