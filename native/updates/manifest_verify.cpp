/*
 * Decides whether a signed update manifest may be used by this runtime. The parsed payload is
 * turned back into canonical JSON, that text is held to a size limit and checked against the
 * signature, and only then are the fields judged: schema, runtime match, file inventory, payload
 * groups, archive and delta rules. Because of this order, an error about content is reported only
 * for a payload whose signature held. The first failed check ends the run with its error, and no
 * state is kept between calls.
 */
#include "updates/manifest_verify.h"

#include <set>

#include "core/base64.h"
#include "core/ed25519.h"
#include "core/json/json_canonical.h"
#include "core/sha256.h"
#include "updates/delta_rules.h"
#include "updates/inventory_rules.h"
#include "updates/manifest_json.h"

namespace mb::updates {

namespace {

UpdateError invalid(std::string message) { return UpdateError::invalid_metadata(std::move(message)); }

// Text built before a failure is dropped, and the JSON error message is passed on as a metadata
// error.
Result<std::string, UpdateError> canonical_text(json::Value const& value) {
  std::string out;
  if (auto written = json::append_canonical(value, out); !written)
    return unexpected(invalid(std::move(written).error().message));
  return out;
}

// Strict Base64 of exactly 64 bytes that re-encodes to the same 88
// characters, then strict Ed25519 over the canonical bytes: a signature has
// exactly one accepted spelling.
bool signature_trusted(std::string const& signature, std::string const& message, UpdateKey const& key) {
  auto decoded = base64_decode(signature);
  if (!decoded || decoded->size() != kEd25519SignatureBytes) return false;
  // 64 bytes leave one byte for the last Base64 group, so its second character has four spare
  // bits. A decoder that ignored them would read both "AA==" and "AB==" as one zero byte;
  // comparing with the re-encoded text accepts only the first.
  if (base64_encode(*decoded) != signature) return false;
  return ed25519_verify(key, message, *decoded);
}

}  // namespace

// The mb:: qualifier selects the outer function rather than these overloads of the same name.
std::string sha256_hex(std::span<unsigned char const> bytes) { return mb::sha256_hex(ByteView(bytes.data(), bytes.size())); }
std::string sha256_hex(std::string_view bytes) { return mb::sha256_hex(ByteView(bytes)); }

// The bytes are rebuilt from the parsed record, so spacing in the received text has no effect on
// the signature check.
Result<std::string, UpdateError> manifest_canonical_bytes(Manifest const& manifest) {
  return canonical_text(manifest_signed_view(manifest));
}

Result<std::string, UpdateError> inventory_digest(FileMap const& files) {
  auto text = canonical_text(file_map_to_json_value(files));
  if (!text) return unexpected(std::move(text).error());
  return sha256_hex(std::string_view(*text));
}

Result<void, UpdateError> check_payload_groups(Manifest const& manifest) {
  auto const& groups = manifest.payload;
  auto const& files = manifest.files;
  // One set serves all three lists, so a path named in two groups is refused like one repeated
  // within a group. The views point into the manifest's own strings, which outlive the set.
  std::set<std::string_view> collected;
  for (auto const* group : {&groups.frontend, &groups.data, &groups.skills}) {
    for (auto const& path : *group) {
      // A path is inserted only once it is known to be in files, which keeps the set a subset of
      // the inventory for the size comparison at the end.
      if (!files.contains(path) || !collected.insert(path).second)
        return unexpected(invalid("payload group has missing or duplicate path"));
    }
  }
  auto const prefixed = [](std::vector<std::string> const& paths, std::string_view prefix) {
    for (auto const& path : paths)
      if (!path.starts_with(prefix)) return false;
    return true;
  };
  if (!prefixed(groups.frontend, "frontend/")) return unexpected(invalid("frontend group path mismatch"));
  if (!prefixed(groups.data, "data/")) return unexpected(invalid("data group path mismatch"));
  if (!prefixed(groups.skills, "skills/")) return unexpected(invalid("skills group path mismatch"));
  if (groups.agent) {
    auto const record = files.find(*groups.agent);
    if (!groups.agent->starts_with("agent/") || record == files.end() || !record->second.executable)
      return unexpected(invalid("replacement agent must be a signed executable under agent/"));
    // The result needs no check: the earlier paths start with frontend/, data/ or skills/, so an
    // agent/ path cannot be present already.
    collected.insert(*groups.agent);
  }
  // For distinct paths that all occur in files, equal counts mean full coverage. With five files,
  // three grouped paths plus the agent give four, and the manifest is refused.
  if (collected.size() != files.size())
    return unexpected(invalid("every signed file must belong to exactly one payload group"));
  return {};
}

Result<Manifest const*, UpdateError> verify_signed_manifest(SignedManifest const& signed_manifest,
                                                            UpdateRuntime const& runtime) {
  auto const& m = signed_manifest.payload;
  auto const& descriptor = runtime.descriptor;

  auto canonical = manifest_canonical_bytes(m);
  if (!canonical) return unexpected(std::move(canonical).error());
  if (canonical->size() > kMaxCanonicalManifestBytes) return unexpected(invalid("manifest is too large"));
  if (!signature_trusted(signed_manifest.signature, *canonical, runtime.update_key))
    return unexpected(UpdateError::untrusted_signature());

  if (m.schema != kManifestSchema || m.kind != kManifestKind)
    return unexpected(invalid("unsupported native update schema"));
  MB_TRY(check_strict_version(m.version));
  MB_TRY(check_sha256_hex(m.runtime_family));
  if (m.runtime_family != descriptor.runtime_family || m.host_protocol != descriptor.host_protocol ||
      m.data_schema != descriptor.data_schema || m.platform != descriptor.platform ||
      m.architecture != descriptor.architecture)
    return unexpected(UpdateError::incompatible_runtime());
  MB_TRY(check_file_inventory(m.files, false));
  if (!find_frontend_entry(m.files)) return unexpected(invalid("frontend entry point is missing"));
  MB_TRY(check_payload_groups(m));
  // An archive that is present must be well formed even when the manifest is delta-only; the flag
  // excuses only its absence.
  if (!m.archive) {
    if (!m.delta_only) return unexpected(invalid("full archive is required unless deltaOnly is signed"));
  } else if (!is_archive_descriptor(*m.archive)) {
    return unexpected(invalid("invalid signed archive descriptor"));
  }
  MB_TRY(check_delta_metadata(m));
  if (m.delta_only) {
    if (!m.delta_archive) return unexpected(invalid("deltaOnly metadata requires a signed delta archive"));
    auto const& base = m.delta_archive->base;
    if (base.version != descriptor.baseline_version)
      return unexpected(invalid("deltaOnly base must identify the exact immutable baseline"));
    // A matching version is not enough: the digest of the baseline files must equal the signed one
    // too, so a baseline with the same version but one different file hash is refused.
    auto digest = inventory_digest(descriptor.baseline_files);
    if (!digest) return unexpected(std::move(digest).error());
    if (*digest != base.inventory_sha256)
      return unexpected(invalid("deltaOnly base must identify the exact immutable baseline"));
  }
  if (m.version == descriptor.baseline_version) return unexpected(invalid("update version equals baseline"));
  // The pointer refers into the caller's signed_manifest and is valid only while that object
  // lives.
  return &m;
}

}  // namespace mb::updates
