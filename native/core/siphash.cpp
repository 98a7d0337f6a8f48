/*
 * Computes 64-bit SipHash-1-3 over bytes that arrive in pieces, and a path hash built on it. Bytes
 * gather in a little-endian word that is compressed when full, so the split between writes does
 * not affect the result. Finishing works on a copy of the state and leaves the hasher unchanged.
 */
#include "core/siphash.h"

#include <bit>

#include "core/siphash_state.h"
#include "core/text_parts.h"

namespace mb {

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) {
  sip::State const s = sip::State::keyed(k0, k1);
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::compress(std::uint64_t m) {
  sip::State s{v0_, v1_, v2_, v3_};
  s.compress(m, 1);  // c = 1
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(ByteView bytes) {
  for (std::uint8_t b : bytes) {
    tail_ |= std::uint64_t{b} << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  length_ += bytes.size();
}

std::uint64_t SipHasher13::finish() const {
  // The shift keeps only the length's low byte, above at most seven pending bytes: after 10 bytes,
  // 2 are pending and the top byte is 0x0a.
  std::uint64_t last = (length_ << 56) | tail_;
  sip::State s{v0_, v1_, v2_, v3_};
  s.compress(last, 1);
  s.v2 ^= 0xff;
  s.rounds(3);  // d = 3
  return s.sum();
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView bytes) {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t profile_path_hash(std::string_view canonical_path) {
  SipHasher13 hasher(0, 0);
  std::uint64_t length_mix = 0;
  for (auto const component : TextParts(canonical_path, '/')) {
    if (!component.empty()) {
      hasher.write(component);
      // Component lengths stand in for the dropped separators. For "/tmp/qualify", 3 rotates to
      // 0xC000000000000000; adding 7 and rotating gives 0xF000000000000001.
      length_mix = std::rotr(length_mix + component.size(), 2);
    }
  }
  std::uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(length_mix >> (8 * i));
  hasher.write(ByteView(tail, sizeof tail));
  return hasher.finish();
}

}  // namespace mb
