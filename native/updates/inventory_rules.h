// The pure rules shared by the runtime descriptor, manifests and release
// folders: strict versions, SHA-256 texts and inventory paths.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "updates/manifest.h"
#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::size_t kMaxInventoryFiles = 4096;
inline constexpr std::uint64_t kBaselineInventoryByteLimit = 4'294'967'296ULL;
inline constexpr std::uint64_t kUpdateInventoryByteLimit = 1'073'741'824ULL;
inline constexpr std::size_t kMaxInventoryPathBytes = 240;

inline constexpr std::string_view kBaselineTopFolders[] = {"frontend", "data", "skills",
                                                           "agent",    "host", "trust"};
inline constexpr std::string_view kUpdateTopFolders[] = {"frontend", "data", "skills", "agent"};

// Exactly 64 bytes of 0-9 a-f.
bool is_sha256_hex(std::string_view text);
// InvalidMetadata "invalid SHA-256 value" unless is_sha256_hex.
Result<void, UpdateError> check_sha256_hex(std::string_view text);
// Three dot-separated decimal parts, no leading zeros, each fitting u64;
// else InvalidMetadata "version must be strict numeric semver".
Result<void, UpdateError> check_strict_version(std::string_view text);

// A component that is empty, ".", "..", ends in " " or ".", or whose stem is
// a reserved device name (con, prn, aux, nul, com1-9, lpt1-9).
bool has_unsafe_component(std::string_view path);
// 1-240 bytes, no leading/trailing "/", no "\" ":" or control characters,
// NFC-stable, no unsafe component, first component one of `allowed`.
bool is_inventory_path(std::string_view path, std::span<std::string_view const> allowed);

// At most 4096 entries; safe paths under the baseline's six or an update's
// four top folders; hex digests; no case-insensitive collisions; byte sum
// without overflow within 4 GiB (baseline) or 1 GiB (update).
Result<void, UpdateError> check_file_inventory(FileMap const& files, bool baseline);

}  // namespace mb::updates
