/*
 * Implements the key agreement and the encryption of one Secret Service session on top of OpenSSL.
 * A key pair is generated, its public value goes to the peer, and the peer's value combined with
 * the private exponent gives a shared number that HKDF turns into the 16-byte session key. That
 * key then encrypts and decrypts single secrets with AES-128-CBC. Intermediate key material is
 * wiped once it has been used, and each OpenSSL failure becomes an Error with a short fixed text.
 */
#include "secrets/session_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>

#include "core/random.h"

namespace mb::secrets {

namespace {

struct BnFree {
  // Zeroes the number before freeing it, which matters for the private exponent and the shared
  // secret.
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Passing null makes OpenSSL allocate a new number that the caller owns; it is null on failure, so
// both callers check it.
Bn group_prime() { return Bn{BN_get_rfc2409_prime_1024(nullptr)}; }

Error crypto_error(char const* what) { return Error{what}; }

}  // namespace

SessionKey::~SessionKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Defined only here, so the header needs no OpenSSL types. The move operations and the destructor
// below are defaulted in this file because unique_ptr needs the complete type to delete it.
struct DhKeyPair::Private {
  Bn exponent;
};

DhKeyPair::DhKeyPair(std::unique_ptr<Private> exponent, std::vector<std::uint8_t> public_key)
    : private_(std::move(exponent)), public_key_(std::move(public_key)) {}
DhKeyPair::DhKeyPair(DhKeyPair&&) noexcept = default;
DhKeyPair& DhKeyPair::operator=(DhKeyPair&&) noexcept = default;
DhKeyPair::~DhKeyPair() = default;

Result<DhKeyPair> DhKeyPair::generate() {
  Bn const p = group_prime();
  Bn const g{BN_new()};
  Bn x{BN_secure_new()};
  Bn range{BN_new()};
  Bn y{BN_new()};
  std::unique_ptr<BN_CTX, BnCtxFree> ctx{BN_CTX_new()};
  if (!p || !g || !x || !range || !y || !ctx) return unexpected(crypto_error("out of memory"));
  // x uniformly in [2, p-2]: draw from [0, p-3) and add 2.
  if (BN_set_word(g.get(), 2) != 1 || BN_copy(range.get(), p.get()) == nullptr ||
      BN_sub_word(range.get(), 3) != 1 || BN_priv_rand_range(x.get(), range.get()) != 1 ||
      BN_add_word(x.get(), 2) != 1)
    return unexpected(crypto_error("random exponent"));
  // Selects the exponentiation whose timing does not follow the exponent's bits. The flag stays on
  // the number when it moves into the pair, so derive() benefits too.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx.get()) != 1)
    return unexpected(crypto_error("public value"));
  std::vector<std::uint8_t> public_key(kDhPublicKeySize);
  // Padding keeps the length fixed: a value that needs only 127 bytes gets one leading zero. The
  // result is below p and therefore fits in 128 bytes.
  if (BN_bn2binpad(y.get(), public_key.data(), static_cast<int>(public_key.size())) < 0)
    return unexpected(crypto_error("public value"));
  return DhKeyPair(std::make_unique<Private>(Private{std::move(x)}), std::move(public_key));
}

Result<SessionKey> DhKeyPair::derive(ByteView peer_public) const {
  Bn const p = group_prime();
  // Leading zeros do not change the number, and an empty input becomes 0, which the range check
  // below refuses.
  Bn peer{BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr)};
  Bn limit{BN_new()};
  Bn shared{BN_secure_new()};
  std::unique_ptr<BN_CTX, BnCtxFree> ctx{BN_CTX_secure_new()};
  if (!p || !peer || !limit || !shared || !ctx) return unexpected(crypto_error("out of memory"));
  // The limit is p-1 and is itself refused; for p = 23 the accepted values would be 2 to 21.
  if (BN_copy(limit.get(), p.get()) == nullptr || BN_sub_word(limit.get(), 1) != 1)
    return unexpected(crypto_error("bignum"));
  // 0, 1 and p-1 (and anything past p) would make the shared secret guessable.
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0)
    return unexpected(crypto_error("peer public value out of range"));
  if (BN_mod_exp(shared.get(), peer.get(), private_->exponent.get(), p.get(), ctx.get()) != 1)
    return unexpected(crypto_error("shared secret"));
  // The shared secret enters the KDF left-padded to the prime's length.
  std::vector<std::uint8_t> secret(kDhPublicKeySize);
  if (BN_bn2binpad(shared.get(), secret.data(), static_cast<int>(secret.size())) < 0)
    return unexpected(crypto_error("shared secret"));
  auto okm = hkdf_sha256(secret, 16);
  // Wiped before the result is checked, so the failure path leaves no copy either.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!okm) return unexpected(okm.error());
  SessionKey key;
  // The 16 bytes requested above must equal the size of the key array, since the copy has no bound
  // of its own.
  std::copy(okm->begin(), okm->end(), key.bytes.begin());
  OPENSSL_cleanse(okm->data(), okm->size());
  return key;
}

Result<std::vector<std::uint8_t>> hkdf_sha256(ByteView input_key, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf{EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr)};
  if (!kdf) return unexpected(crypto_error("hkdf unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx{EVP_KDF_CTX_new(kdf.get())};
  if (!ctx) return unexpected(crypto_error("out of memory"));
  // A writable array, because the parameter constructor takes a non-const pointer. The parameters
  // only point at the digest name and the input key, so both must outlive the derive call.
  char digest[] = "SHA256";
  // An absent salt is HMAC's zero-length key, the same as RFC 5869's zero salt.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()),
                                        input_key.size()),
      OSSL_PARAM_construct_end(),
  };
  // SHA-256 gives 32 bytes per HKDF block, so a 16-byte key is the first half of one block.
  // Requests above 255 blocks, 8160 bytes, fail.
  std::vector<std::uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return unexpected(crypto_error("hkdf failed"));
  return out;
}

Result<EncryptedSecret> encrypt_secret(SessionKey const& key, ByteView plain) {
  EncryptedSecret out;
  if (!fill_random(out.iv)) return unexpected(crypto_error("no random iv"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
  if (!ctx) return unexpected(crypto_error("out of memory"));
  // PKCS#7 adds 1 to 16 bytes, so 16 spare bytes are enough. For 44 bytes of input the buffer has
  // 60; the update writes 32, the final step 16, and the resize below trims it to 48.
  out.cipher.resize(plain.size() + 16);
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.bytes.data(), out.iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.cipher.data(), &written, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.cipher.data() + written, &final_written) != 1)
    return unexpected(crypto_error("encryption failed"));
  out.cipher.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

Result<std::vector<std::uint8_t>> decrypt_secret(SessionKey const& key, ByteView iv, ByteView cipher) {
  // OpenSSL receives the IV as a bare pointer and reads 16 bytes from it, so the length has to be
  // checked here.
  if (iv.size() != 16) return unexpected(crypto_error("bad iv length"));
  // Padding makes even an empty secret one full block, so an empty ciphertext cannot be valid.
  if (cipher.empty() || cipher.size() % 16 != 0) return unexpected(crypto_error("bad cipher length"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx{EVP_CIPHER_CTX_new()};
  if (!ctx) return unexpected(crypto_error("out of memory"));
  std::vector<std::uint8_t> plain(cipher.size());
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.bytes.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) != 1) {
    // The update may already have written decrypted blocks before the final step rejects the
    // padding.
    OPENSSL_cleanse(plain.data(), plain.size());
    return unexpected(crypto_error("decryption failed"));
  }
  std::size_t const size = static_cast<std::size_t>(written + final_written);
  // Shrinking a vector does not clear its old tail, and a caller wiping size() bytes would not
  // reach it. A 48-byte ciphertext holding 44 bytes leaves 4 to wipe.
  OPENSSL_cleanse(plain.data() + size, plain.size() - size);
  plain.resize(size);
  return plain;
}

}  // namespace mb::secrets
