#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "core/base64.h"
#include "core/ed25519.h"
#include "core/hex.h"

namespace mb {
namespace {

// RFC 8032 section 7.1, test 1 (empty message).
constexpr std::string_view kSecretSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
constexpr std::string_view kSpkiPrefix = "302a300506032b6570032100";

Ed25519PublicKey key_of(std::string_view hex) {
  Ed25519PublicKey key{};
  auto bytes = parse_hex(hex);
  EXPECT_TRUE(bytes && bytes->size() == 32);
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string bytes_of(std::string_view hex) { return parse_hex(hex).value_or(std::string()); }

TEST(Ed25519, Rfc8032VectorOne) {
  Ed25519PublicKey const key = key_of(kPublicKey);
  EXPECT_TRUE(ed25519_verify(key, "", bytes_of(kSignature)));
  EXPECT_FALSE(ed25519_verify(key, "x", bytes_of(kSignature)));

  // The public key belongs to the seed: the vector is read correctly.
  ASSERT_GE(sodium_init(), 0);
  std::string const seed = bytes_of(kSecretSeed);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, reinterpret_cast<unsigned char const*>(seed.data())), 0);
  EXPECT_EQ(hex_lower(ByteView(pk, sizeof pk)), kPublicKey);
}

TEST(Ed25519, RefusesWrongSignatureLengthsAndFlippedBits) {
  Ed25519PublicKey const key = key_of(kPublicKey);
  std::string signature = bytes_of(kSignature);
  EXPECT_FALSE(ed25519_verify(key, "", signature.substr(0, 63)));
  EXPECT_FALSE(ed25519_verify(key, "", signature + '\0'));
  signature[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, "", signature));
}

TEST(Ed25519, RefusesNonCanonicalS) {
  // S + L encodes the same scalar; a lenient verifier reducing S accepts it.
  std::string signature = bytes_of(kSignature);
  std::string const order = bytes_of("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<std::uint8_t>(signature[32 + i]) + static_cast<std::uint8_t>(order[i]) + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(key_of(kPublicKey), "", signature));
}

TEST(Ed25519, RefusesSmallOrderKey) {
  // Identity key, R = identity, S = 0 satisfies the cofactorless equation
  // for every message; only the small-order check refuses it.
  Ed25519PublicKey identity{};
  identity[0] = 1;
  std::string signature(64, '\0');
  signature[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, "any message", signature));
}

TEST(Ed25519, CurvePointCheck) {
  struct Case {
    std::string_view key;
    bool on_curve;
  };
  constexpr Case kCases[] = {
      {kPublicKey, true},
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2: no x
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0 marked negative
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
  };
  for (auto const& c : kCases) EXPECT_EQ(ed25519_is_curve_point(key_of(c.key)), c.on_curve) << c.key;
}

std::string pem_of(std::string_view der_hex) {
  std::string const body = base64_encode(bytes_of(der_hex));
  return "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n";
}

TEST(Ed25519, KeyFromPem) {
  std::string const good_der = std::string(kSpkiPrefix) + std::string(kPublicKey);
  auto key = ed25519_key_from_pem(pem_of(good_der));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_lower(*key), kPublicKey);

  // The RFC 8410 example key, wrapped across lines as files often are.
  std::string const wrapped =
      "-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrB\r\nZ9w7lshQhqowtrbLDFw4rXAxZuE=\r\n-----END PUBLIC "
      "KEY-----\r\n";
  auto rfc8410 = ed25519_key_from_pem(wrapped);
  ASSERT_TRUE(rfc8410);
  EXPECT_EQ(hex_lower(*rfc8410), "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
}

TEST(Ed25519, KeyFromPemRefusals) {
  std::string const key_hex(kPublicKey);
  std::string const refused[] = {
      // other label
      "-----BEGIN PRIVATE KEY-----\n" + base64_encode(bytes_of(std::string(kSpkiPrefix) + key_hex)) +
          "\n-----END PRIVATE KEY-----\n",
      // 31 and 33 key bytes (lengths in the DER adjusted to match)
      pem_of("302930050603" "2b65700320" "00" + key_hex.substr(2)),
      pem_of("302b30050603" "2b65700322" "00" + key_hex + "00"),
      // algorithm with a NULL parameter
      pem_of("302c300706032b65700500032100" + key_hex),
      // X25519 object identifier
      pem_of("302a300506032b656e032100" + key_hex),
      // bit string with unused bits
      pem_of("302a300506032b6570032101" + key_hex),
      // not a curve point
      pem_of(std::string(kSpkiPrefix) + "0200000000000000000000000000000000000000000000000000000000000000"),
      // text after the block, two blocks, no end line, broken Base64
      pem_of(std::string(kSpkiPrefix) + key_hex) + "trailing",
      pem_of(std::string(kSpkiPrefix) + key_hex) + pem_of(std::string(kSpkiPrefix) + key_hex),
      "-----BEGIN PUBLIC KEY-----\n" + base64_encode(bytes_of(std::string(kSpkiPrefix) + key_hex)) + "\n",
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA*b9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n",
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=-----END PUBLIC KEY-----",
      "-----BEGIN PUBLIC KEY-----MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----",
      "",
  };
  for (auto const& pem : refused) EXPECT_EQ(ed25519_key_from_pem(pem), std::nullopt) << pem;
}

}  // namespace
}  // namespace mb
