// The transfer encryption of the Secret Service session
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": a Diffie-Hellman exchange in the
// 1024-bit MODP group of RFC 2409 (generator 2), HKDF-SHA256 without salt or
// info to a 16-byte key, then AES-128-CBC with PKCS#7 padding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace mb::secrets {

inline constexpr char kDhAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::size_t kDhPublicKeySize = 128;

// Key bytes wiped when they go out of scope.
struct SessionKey {
  std::array<std::uint8_t, 16> bytes{};
  SessionKey() = default;
  SessionKey(SessionKey const&) = default;
  SessionKey& operator=(SessionKey const&) = default;
  ~SessionKey();
};

// One side of the exchange: a fresh private exponent and its public value.
class DhKeyPair {
 public:
  static Result<DhKeyPair> generate();
  DhKeyPair(DhKeyPair&&) noexcept;
  DhKeyPair& operator=(DhKeyPair&&) noexcept;
  ~DhKeyPair();

  // Big-endian, left-padded to the prime's 128 bytes.
  std::vector<std::uint8_t> const& public_key() const { return public_key_; }

  // The shared AES key for a peer's public value (big-endian, any length);
  // refuses values outside 2..p-2, which would pin the shared secret.
  Result<SessionKey> derive(ByteView peer_public) const;

 private:
  struct Private;
  explicit DhKeyPair(std::unique_ptr<Private> exponent, std::vector<std::uint8_t> public_key);
  std::unique_ptr<Private> private_;
  std::vector<std::uint8_t> public_key_;
};

// HKDF-SHA256 (RFC 5869) with an empty salt and empty info.
Result<std::vector<std::uint8_t>> hkdf_sha256(ByteView input_key, std::size_t length);

struct EncryptedSecret {
  std::array<std::uint8_t, 16> iv{};
  std::vector<std::uint8_t> cipher;
};

// Encrypts under a fresh random IV.
Result<EncryptedSecret> encrypt_secret(SessionKey const& key, ByteView plain);

// Fails on a wrong IV or block length and on bad padding.
Result<std::vector<std::uint8_t>> decrypt_secret(SessionKey const& key, ByteView iv, ByteView cipher);

}  // namespace mb::secrets
