/*
 * Checks Ed25519 signatures with libsodium and loads public keys from PEM text. Loading runs as a
 * chain: trim the text, cut off the marker lines, decode the Base64, match the fixed DER prefix,
 * then test with OpenSSL big numbers that the 32 key bytes name a curve point. The first stage
 * that fails ends the chain with no key. ed25519_verify does not run that curve test itself; it
 * leaves key checks to libsodium.
 */
#include "core/ed25519.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/base64.h"

namespace mb {

namespace {

bool sodium_ready() {
  // The static makes initialisation run once, even with concurrent first callers. sodium_init
  // returns 1 when the library was already set up, so only negative values are failures.
  static bool const ready = sodium_init() >= 0;
  return ready;
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() { return Bn{BN_new()}; }

}  // namespace

bool ed25519_verify(Ed25519PublicKey const& key, ByteView message, ByteView signature) {
  // The length is checked first because libsodium takes the signature as a bare pointer and reads
  // a fixed number of bytes.
  if (signature.size() != kEd25519SignatureBytes || !sodium_ready()) return false;
  // libsodium's verifier refuses non-canonical S, small-order R and keys,
  // and non-canonical key encodings.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

// False also covers a failed allocation or big-number operation, so it does not prove that the
// point is off the curve.
bool ed25519_is_curve_point(Ed25519PublicKey const& key) {
  // RFC 8032 5.1.3: y = the low 255 bits (little-endian), x's sign the top bit;
  // x^2 = (y^2 - 1) / (d y^2 + 1) over p = 2^255 - 19 must have a root.
  std::array<std::uint8_t, 32> y_le = key;
  // The sign is read before the next line clears it, leaving y alone in the buffer.
  bool x_sign = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx{BN_CTX_new()};
  Bn p = bn_new(), d = bn_new(), y = bn_new(), y2 = bn_new(), u = bn_new(), v = bn_new(), w = bn_new(),
     e = bn_new(), one = bn_new(), t = bn_new();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !one || !t) return false;
  BIGNUM* raw_p = p.get();
  // A new BIGNUM is zero, so setting bit 255 yields 2^255.
  if (!BN_set_word(one.get(), 1) || !BN_set_bit(raw_p, 255) || !BN_sub_word(raw_p, 19)) return false;
  // d = -121665 / 121666 mod p
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(d.get(), t.get(), raw_p, ctx.get())) return false;
  // The product is not reduced, so p minus it can be negative; BN_nnmod brings the result back
  // into 0..p-1.
  if (!BN_mul_word(d.get(), 121665) || !BN_sub(d.get(), raw_p, d.get()) ||
      !BN_nnmod(d.get(), d.get(), raw_p, ctx.get()))
    return false;
  if (!BN_lebin2bn(y_le.data(), 32, y.get())) return false;
  // Refuses a second spelling of the same y: p + 1 would otherwise pass as 1.
  if (BN_cmp(y.get(), raw_p) >= 0) return false;
  if (!BN_mod_sqr(y2.get(), y.get(), raw_p, ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), one.get(), raw_p, ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), raw_p, ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), one.get(), raw_p, ctx.get()))
    return false;
  // Zero has no inverse, which the division u / v below needs.
  if (BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(t.get(), v.get(), raw_p, ctx.get()) ||
      !BN_mod_mul(w.get(), u.get(), t.get(), raw_p, ctx.get()))
    return false;
  // For example y = 1 makes u and w zero: accepted with the sign bit clear, refused with it set.
  if (BN_is_zero(w.get())) return !x_sign;  // x = 0 has no negative form
  // Euler's criterion: w is a square iff w^((p-1)/2) = 1.
  if (!BN_sub(e.get(), raw_p, one.get()) || !BN_rshift1(e.get(), e.get())) return false;
  if (!BN_mod_exp(t.get(), w.get(), e.get(), raw_p, ctx.get())) return false;
  return BN_is_one(t.get());
}

std::optional<Ed25519PublicKey> ed25519_key_from_spki_der(ByteView der) {
  static constexpr std::uint8_t kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The size test comes first, so the comparison and the copy below stay within 44 bytes.
  if (der.size() != sizeof kPrefix + 32 || !std::equal(std::begin(kPrefix), std::end(kPrefix), der.begin()))
    return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(der.begin() + sizeof kPrefix, der.end(), key.begin());
  if (!ed25519_is_curve_point(key)) return std::nullopt;
  return key;
}

namespace {

bool is_pem_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_pem_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_pem_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Ed25519PublicKey> ed25519_key_from_pem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  std::string_view text = trim(pem);
  // The length test keeps the markers from sharing their dashes. A 45-character text ending the
  // begin line and starting the end line with the same five dashes would pass both other tests,
  // and the body length below would wrap.
  if (text.size() < kBegin.size() + kEnd.size() || !text.starts_with(kBegin) || !text.ends_with(kEnd))
    return std::nullopt;
  std::string_view body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  // Lines of the body may wrap anywhere; nothing but Base64 and whitespace.
  // The begin and end lines stand on lines of their own.
  if (body.empty() || !(body.front() == '\n' || body.front() == '\r') || body.back() != '\n') return std::nullopt;
  // Whitespace is dropped here because base64_decode refuses it; any other stray character is
  // kept, so that the decoder rejects the text.
  std::string base64;
  for (char c : body) {
    if (is_pem_space(c)) continue;
    base64.push_back(c);
  }
  auto der = base64_decode(base64);
  if (!der) return std::nullopt;
  return ed25519_key_from_spki_der(*der);
}

}  // namespace mb
