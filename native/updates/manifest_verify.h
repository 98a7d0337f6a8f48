// Verification of a signed manifest against the pinned key and the runtime:
// canonical bytes and size first, then the signature, then the content.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "updates/manifest.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

inline constexpr std::size_t kMaxCanonicalManifestBytes = 1'048'576;
inline constexpr std::uint32_t kManifestSchema = 2;
inline constexpr char kManifestKind[] = "pinewell-native-update";

// Returns the verified payload of `signed_manifest` (not a copy).
Result<Manifest const*, UpdateError> verify_signed_manifest(SignedManifest const& signed_manifest,
                                                            UpdateRuntime const& runtime);

// Every group path is a distinct signed file under its group's folder, the
// agent is a signed executable under agent/, and every file is in one group.
Result<void, UpdateError> check_payload_groups(Manifest const& manifest);

// The canonical bytes of the payload's signed view.
Result<std::string, UpdateError> manifest_canonical_bytes(Manifest const& manifest);

// Lower-case hex SHA-256 of the canonical text of a file map's value form.
Result<std::string, UpdateError> inventory_digest(FileMap const& files);

std::string sha256_hex(std::span<unsigned char const> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace mb::updates
