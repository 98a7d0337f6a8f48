/*
 * Refuses a pointer record whose text fields disagree with the manifest it carries, then has that
 * manifest verified. Each check stops at its first failure, and the names are tested before the
 * manifest is verified. A trial hands its previous pointer to check_active_pointer, so both
 * releases it names meet the same agreement rule.
 */
#include "updates/pointer_checks.h"

#include "updates/inventory_rules.h"
#include "updates/manifest_verify.h"
#include "updates/storage.h"

namespace mb::updates {

namespace {

// The dash ends the version: "1.2.0" accepts the folder "1.2.0-ab" but not "1.2.01-ab", which a
// bare prefix test would let through.
bool names_signed_release(std::string const& version, std::string const& directory, Manifest const& payload) {
  return version == payload.version && directory.starts_with(version + "-");
}

}  // namespace

Result<void, UpdateError> check_pointer_version(Pointer const& pointer) {
  MB_TRY(check_strict_version(pointer.version));
  MB_TRY(check_release_name(pointer.directory));
  if (!names_signed_release(pointer.version, pointer.directory, pointer.manifest.payload))
    return unexpected(UpdateError::invalid_metadata("release pointer does not match signed version"));
  return {};
}

Result<void, UpdateError> check_active_pointer(UpdateRuntime const& runtime, Pointer const& pointer) {
  MB_TRY(check_pointer_version(pointer));
  MB_TRY(verify_signed_manifest(pointer.manifest, runtime));
  return {};
}

Result<void, UpdateError> check_trial_pointer(UpdateRuntime const& runtime, TrialPointer const& trial) {
  MB_TRY(check_strict_version(trial.version));
  MB_TRY(check_release_name(trial.directory));
  MB_TRY(check_release_name(trial.backup));
  if (trial.boot_id.empty() || trial.boot_id.size() > 128 ||
      !names_signed_release(trial.version, trial.directory, trial.manifest.payload))
    return unexpected(UpdateError::invalid_metadata("invalid trial pointer"));
  MB_TRY(verify_signed_manifest(trial.manifest, runtime));
  if (trial.previous) MB_TRY(check_active_pointer(runtime, *trial.previous));
  return {};
}

}  // namespace mb::updates
