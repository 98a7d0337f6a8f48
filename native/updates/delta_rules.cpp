/*
 * Decides whether a manifest's delta metadata agrees with itself and with the manifest's own file
 * list, working from declared sizes and digests alone. check_delta_metadata settles the archive
 * and its chunk table first, then walks the operations of each delta and adds up the bytes they
 * would produce. That order matters because literal operations are bounded by the chunk sizes.
 * Byte sums and range ends are tested for overflow before they are compared with a limit.
 */
#include "updates/delta_rules.h"

#include <set>

#include "updates/inventory_rules.h"

namespace mb::updates {

namespace {

UpdateError invalid(std::string message) { return UpdateError::invalid_metadata(std::move(message)); }

// The base digest and base size must both be present or both be missing; without them the target
// can be built from literals alone. The target digest and size must repeat the manifest's file
// record, so the two lists cannot promise different contents. An empty operation list is accepted
// just for a target of 0 bytes.
bool delta_shape_ok(std::string const& path, DeltaRecord const& delta, FileRecord const& target) {
  return is_inventory_path(path, kUpdateTopFolders) && delta.base_sha256.has_value() == delta.base_bytes.has_value() &&
         (!delta.base_sha256 || is_sha256_hex(*delta.base_sha256)) &&
         (!delta.base_bytes || *delta.base_bytes <= kMaxArchiveBytes) && is_sha256_hex(delta.target_sha256) &&
         delta.target_sha256 == target.sha256 && delta.target_bytes == target.bytes &&
         delta.operations.size() <= kMaxOperationsPerDelta && (delta.target_bytes == 0 || !delta.operations.empty());
}

}  // namespace

bool is_archive_file_name(std::string_view name) {
  if (name.size() < 4 || name.size() > 160 || !name.ends_with(".zip")) return false;
  for (char const c : name) {
    bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool is_archive_descriptor(ArchiveRecord const& archive) {
  return is_archive_file_name(archive.file) && is_sha256_hex(archive.sha256) && archive.bytes >= kMinArchiveBytes &&
         archive.bytes <= kMaxArchiveBytes;
}

Result<void, UpdateError> check_delta_metadata(Manifest const& manifest) {
  if (!manifest.delta_archive) {
    // Archive and deltas go together: neither is a valid manifest without deltas, and one without
    // the other is refused here or just below.
    if (!manifest.deltas.empty()) return unexpected(invalid("delta records require a signed delta archive"));
    return {};
  }
  auto const& archive = *manifest.delta_archive;
  if (manifest.deltas.empty() || !is_archive_descriptor(archive.archive))
    return unexpected(invalid("invalid signed delta archive"));
  MB_TRY(check_strict_version(archive.base.version));
  if (!is_sha256_hex(archive.base.inventory_sha256)) return unexpected(invalid("invalid SHA-256 value"));
  if (archive.chunks.size() > kMaxDeltaChunks) return unexpected(invalid("invalid delta chunk count"));

  std::uint64_t chunk_total = 0;
  for (auto const& [id, chunk] : archive.chunks) {
    // A chunk's map key is its own digest, so the id named by a literal operation also fixes the
    // chunk's contents.
    if (!is_sha256_hex(id) || chunk.sha256 != id || chunk.bytes < 1 || chunk.bytes > kMaxDeltaChunkBytes)
      return unexpected(invalid("invalid delta chunk record"));
    if (__builtin_add_overflow(chunk_total, chunk.bytes, &chunk_total))
      return unexpected(invalid("delta chunk size overflow"));
  }
  // The count and size limits do not replace this one: 16,384 chunks of 1 MiB would be 16 GiB,
  // while 1,024 full chunks already use up the 1 GiB allowed.
  if (chunk_total > kMaxArchiveBytes) return unexpected(invalid("delta chunks exceed byte limit"));

  std::size_t operation_count = 0;
  std::set<std::string_view> used_chunks;
  for (auto const& [path, delta] : manifest.deltas) {
    auto const target = manifest.files.find(path);
    if (target == manifest.files.end()) return unexpected(invalid("unlisted delta target: " + path));
    if (!delta_shape_ok(path, delta, target->second)) return unexpected(invalid("invalid delta for " + path));
    // The shape check has capped this delta at 4096 operations, so the sum cannot wrap. Four full
    // deltas reach the total of 16,384 exactly and still pass.
    if (operation_count + delta.operations.size() > kMaxDeltaOperations)
      return unexpected(invalid("too many delta operations"));
    operation_count += delta.operations.size();

    std::uint64_t output = 0;
    for (auto const& operation : delta.operations) {
      std::uint64_t length = 0;
      std::uint64_t end = 0;
      if (auto const* copy = std::get_if<CopyOperation>(&operation)) {
        if (!delta.base_bytes) return unexpected(invalid("copy operation has no base file: " + path));
        if (__builtin_add_overflow(copy->offset, copy->length, &end)) return unexpected(invalid("copy range overflow"));
        // With a base of 100 bytes, offset 90 and length 10 end at 100 and pass; offset 91 ends at
        // 101 and fails.
        if (copy->length < 1 || end > *delta.base_bytes)
          return unexpected(invalid("copy range is out of bounds for " + path));
        length = copy->length;
      } else {
        auto const& literal = std::get<LiteralOperation>(operation);
        auto const chunk = archive.chunks.find(literal.chunk);
        if (chunk == archive.chunks.end()) return unexpected(invalid("unlisted literal chunk for " + path));
        if (__builtin_add_overflow(literal.offset, literal.length, &end))
          return unexpected(invalid("literal range overflow"));
        if (literal.length < 1 || end > chunk->second.bytes)
          return unexpected(invalid("literal range is out of bounds for " + path));
        // The set counts a chunk once however often it is used, and its views point at keys of the
        // manifest's map, which outlives it.
        used_chunks.insert(chunk->first);
        length = literal.length;
      }
      if (__builtin_add_overflow(output, length, &output)) return unexpected(invalid("delta output size overflow"));
      if (output > delta.target_bytes) return unexpected(invalid("delta exceeds target size for " + path));
    }
    // For a target of 10 bytes, a copy of 6 and a literal of 4 pass. The copy alone fails here,
    // and one more byte would already have failed in the loop.
    if (output != delta.target_bytes) return unexpected(invalid("delta output size mismatch for " + path));
  }
  // Ids enter the set after being found in the chunk table, so equal sizes mean that each listed
  // chunk is used by some literal.
  if (used_chunks.size() != archive.chunks.size())
    return unexpected(invalid("delta archive contains an unlisted literal chunk"));
  return {};
}

}  // namespace mb::updates
