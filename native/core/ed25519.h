// Strict Ed25519 signature checks (libsodium) and the decoding of a PEM
// "PUBLIC KEY" block holding an Ed25519 SubjectPublicKeyInfo.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace mb {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True only for a valid signature under the strict rules: a signature that
// is not 64 bytes, a non-canonical S, a small-order or non-canonical key or
// R are all refused.
bool ed25519_verify(Ed25519PublicKey const& key, ByteView message, ByteView signature);

// True when the 32 bytes are the canonical encoding of a point on the
// curve (y below the field prime, x recoverable, no "negative zero" x).
bool ed25519_is_curve_point(Ed25519PublicKey const& key);

// The DER SubjectPublicKeyInfo of an Ed25519 key is exactly
// 30 2a 30 05 06 03 2b 65 70 03 21 00 followed by the 32 key bytes;
// anything else (other algorithm, parameters, other length) gives none.
// The key must also be a curve point.
std::optional<Ed25519PublicKey> ed25519_key_from_spki_der(ByteView der);

// The whole text must be one PEM block (RFC 7468) labelled "PUBLIC KEY",
// optionally surrounded by whitespace, whose Base64 body (lines may break
// anywhere) decodes to an Ed25519 SubjectPublicKeyInfo as above.
std::optional<Ed25519PublicKey> ed25519_key_from_pem(std::string_view pem);

}  // namespace mb
