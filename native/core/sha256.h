// SHA-256 (FIPS 180-4) through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/os_error.h"
#include "core/result.h"

namespace mb {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One-shot digest of a buffer.
Sha256Digest sha256(ByteView bytes);

// sha256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView bytes);

// Incremental digest: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(Sha256 const&) = delete;
  Sha256& operator=(Sha256 const&) = delete;

  void update(ByteView bytes);
  // The digest of everything fed so far; the object must not be reused.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct FdDigest {
  Sha256Digest digest{};
  std::uint64_t bytes = 0;  // how many bytes were read up to end of file
};

// Reads the descriptor from its current offset to end of file in chunks
// of `chunk` bytes (EINTR retried) and hashes them. Callers that must
// notice a file growing while hashed use Sha256 with their own loop.
Result<FdDigest, OsError> sha256_fd(int fd, std::size_t chunk = 1 << 20);

}  // namespace mb
