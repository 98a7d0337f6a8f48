/*
 * Tests key agreement and the cipher that protects secrets under a session key. Deriving with a
 * peer's public value turns the shared secret into a 16-byte key through HKDF-SHA256. Key pairs
 * are random, so the expected keys come from algebra or from comparing both sides, not from fixed
 * bytes. The cipher tests set up their own key and check the round trip, the padding and the
 * refusals.
 */
#include "secrets/session_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.h"

namespace mb::secrets {
namespace {

// RFC 2409 section 6.2, the second Oakley group.
constexpr std::string_view kPrimeHex =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
    "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff";

// A bad literal is recorded as a failure, but the caller goes on with an empty vector: ASSERT
// cannot be used in a function that returns a value.
std::vector<std::uint8_t> bytes(std::string_view hex) {
  auto text = parse_hex(hex);
  EXPECT_TRUE(text.has_value()) << hex;
  return text ? std::vector<std::uint8_t>(text->begin(), text->end()) : std::vector<std::uint8_t>{};
}

// The prime with a small number added (negative: subtracted), big-endian.
std::vector<std::uint8_t> prime_plus(int delta) {
  std::vector<std::uint8_t> value = bytes(kPrimeHex);
  int carry = delta;
  // Works from the last byte and stops once nothing is carried. For +1 the eight trailing ff bytes
  // become 00 and the 81 before them becomes 82; for -1 only the last byte changes, to fe.
  for (auto it = value.rbegin(); it != value.rend() && carry != 0; ++it) {
    int sum = *it + carry;
    // Borrowing 1 is enough as long as the sum is not below -256, which holds for small deltas.
    carry = sum < 0 ? -1 : sum >> 8;
    *it = static_cast<std::uint8_t>(sum & 0xff);
  }
  return value;
}

TEST(Hkdf, Rfc5869CaseThreeWithoutSaltAndInfo) {
  auto okm = hkdf_sha256(bytes("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_lower(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(DhKeyPair, PeerValueTwoGivesOurOwnPublicValueAsSharedSecret) {
  // 2^x mod p is both our public value and the secret shared with a peer
  // whose public value is the generator, so the key must be HKDF(public).
  auto pair = DhKeyPair::generate();
  ASSERT_TRUE(pair);
  // The full width of the 1024-bit prime. A random value can be numerically shorter, so it has to
  // be padded with leading zeros.
  ASSERT_EQ(pair->public_key().size(), 128u);
  auto key = pair->derive(bytes("02"));
  ASSERT_TRUE(key);
  auto expected = hkdf_sha256(pair->public_key(), 16);
  ASSERT_TRUE(expected);
  EXPECT_EQ(std::vector<std::uint8_t>(key->bytes.begin(), key->bytes.end()), *expected);
}

TEST(DhKeyPair, BothSidesDeriveTheSameKey) {
  auto ours = DhKeyPair::generate();
  auto theirs = DhKeyPair::generate();
  ASSERT_TRUE(ours && theirs);
  EXPECT_NE(ours->public_key(), theirs->public_key());
  auto a = ours->derive(theirs->public_key());
  auto b = theirs->derive(ours->public_key());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
}

TEST(DhKeyPair, RefusesDegeneratePeerValues) {
  auto pair = DhKeyPair::generate();
  ASSERT_TRUE(pair);
  struct Case {
    char const* name;
    std::vector<std::uint8_t> peer;
  };
  // Powers of 0, 1 and p-1 can only be 0, 1 or p-1, so the secret would hardly depend on our
  // private value. p and p+1 are 0 and 1 again after reduction. The leading zero byte in "one"
  // shows that the number counts, not its length.
  Case const cases[] = {
      {"empty", {}}, {"zero", bytes("00")}, {"one", bytes("0001")}, {"p-1", prime_plus(-1)},
      {"p", prime_plus(0)}, {"p+1", prime_plus(1)},
  };
  for (auto const& c : cases) EXPECT_FALSE(pair->derive(c.peer)) << c.name;
  // The largest value in range, so the bound lies exactly at p-1.
  EXPECT_TRUE(pair->derive(prime_plus(-2)));
}

TEST(SecretCipher, RoundTripsWithPkcs7Padding) {
  SessionKey key;
  key.bytes.fill(0x42);
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::string const plain(size, 'k');
    auto sealed = encrypt_secret(key, plain);
    ASSERT_TRUE(sealed);
    // Padding adds 1 to 16 bytes, so a full block still grows by one: 15 gives 16, 16 gives 32.
    EXPECT_EQ(sealed->cipher.size(), (size / 16 + 1) * 16) << size;
    auto opened = decrypt_secret(key, sealed->iv, sealed->cipher);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  }
}

TEST(SecretCipher, UsesAFreshIvEachTime) {
  SessionKey key;
  auto first = encrypt_secret(key, "same");
  auto second = encrypt_secret(key, "same");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->iv, second->iv);
  EXPECT_NE(first->cipher, second->cipher);
}

TEST(SecretCipher, RefusesMalformedInput) {
  SessionKey key;
  auto sealed = encrypt_secret(key, std::string(15, 'x'));  // one pad byte 0x01
  ASSERT_TRUE(sealed);
  std::vector<std::uint8_t> const iv(sealed->iv.begin(), sealed->iv.end());
  // A flipped bit in the IV flips the same bit in the first decrypted block, so the padding can be
  // spoiled without touching the cipher text.
  std::vector<std::uint8_t> bad_pad_iv = iv;
  bad_pad_iv[15] ^= 0x01;  // turns the pad byte into 0x00
  std::vector<std::uint8_t> const& cipher = sealed->cipher;
  struct Case {
    char const* name;
    std::vector<std::uint8_t> iv;
    std::vector<std::uint8_t> cipher;
  };
  Case const cases[] = {
      {"short iv", {iv.begin(), iv.end() - 1}, cipher},
      {"long iv", bytes("00000000000000000000000000000000ff"), cipher},
      {"empty cipher", iv, {}},
      {"partial block", iv, {cipher.begin(), cipher.end() - 1}},
      {"bad padding", bad_pad_iv, cipher},
  };
  for (auto const& c : cases) EXPECT_FALSE(decrypt_secret(key, c.iv, c.cipher)) << c.name;
  // The unchanged pair still opens, so the refusals above come from the changes made to it.
  EXPECT_TRUE(decrypt_secret(key, iv, cipher));
}

}  // namespace
}  // namespace mb::secrets
