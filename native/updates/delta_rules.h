// The bounds and consistency rules of a manifest's delta metadata. Nothing
// here applies a delta or opens a file.
#pragma once

#include <string_view>

#include "updates/manifest.h"
#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::size_t kMaxDeltaChunks = 16'384;
inline constexpr std::uint64_t kMaxDeltaChunkBytes = 1'048'576;
inline constexpr std::uint64_t kMaxArchiveBytes = 1'073'741'824;
inline constexpr std::uint64_t kMinArchiveBytes = 22;
inline constexpr std::size_t kMaxOperationsPerDelta = 4096;
inline constexpr std::size_t kMaxDeltaOperations = 16'384;

// 4-160 bytes of [A-Za-z0-9._-] ending in ".zip".
bool is_archive_file_name(std::string_view name);
// File name rule, hex digest, 22 to 1 GiB bytes.
bool is_archive_descriptor(ArchiveRecord const& archive);

// Checked after the signature, compatibility and archive checks of a
// manifest; the first broken rule is returned.
Result<void, UpdateError> check_delta_metadata(Manifest const& manifest);

}  // namespace mb::updates
