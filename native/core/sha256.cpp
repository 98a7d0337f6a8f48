/*
 * Hashes bytes through an OpenSSL digest context that each Sha256 owns in its State. Construction
 * starts the digest, update feeds it and finish closes it; the one-shot and descriptor forms run
 * that same sequence. A digest failure aborts the process, so the only errors a caller sees are
 * read errors from sha256_fd.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/hex.h"

namespace mb {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* owned) const { EVP_MD_CTX_free(owned); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

// OpenSSL fails here only when out of memory or misbuilt; a digest that
// silently differs would be worse than stopping.
static void check(int ok) {
  if (ok != 1) std::abort();
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx) std::abort();
  check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr));
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from object
// holds no State and may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length));
  if (length != digest.size()) std::abort();
  return digest;
}

Sha256Digest sha256(ByteView bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(ByteView bytes) { return hex_lower(sha256(bytes)); }

Result<FdDigest, OsError> sha256_fd(int fd, std::size_t chunk) {
  // A chunk of 0 becomes 1, since reading into an empty buffer would return 0 bytes and pass for
  // end of file.
  std::vector<std::uint8_t> buffer(chunk == 0 ? 1 : chunk);
  Sha256 hasher;
  FdDigest result;
  for (;;) {
    auto n = read_some(fd, buffer.data(), buffer.size());
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    hasher.update(ByteView(buffer.data(), *n));
    result.bytes += *n;
  }
  result.digest = hasher.finish();
  return result;
}

}  // namespace mb
