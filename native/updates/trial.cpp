/*
 * Ends a trial boot, either by making the trial release active or by rolling it back, and hands
 * out the deferred-update notice. Both endings prepare the storage, take the writer lock and then
 * pass the same token check, so the trial they act on is read under that lock. A confirmation
 * verifies the release once more before it changes a pointer. The notice reader works apart from
 * them, on a file of its own.
 */
#include "updates/trial.h"

#include "core/files.h"
#include "core/json/json_reader.h"
#include "updates/backup/backup_restore.h"
#include "updates/backup/stopped_on_disk.h"
#include "updates/manifest_verify.h"
#include "updates/metadata_files.h"
#include "updates/path_walk.h"
#include "updates/pointer_checks.h"
#include "updates/release_verify.h"
#include "updates/storage.h"

namespace mb::updates {
namespace {

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    // Takes a lead byte, then the continuation bytes (10xxxxxx) behind it, so the cut never splits
    // a character: for "éa" (C3 A9 61) and a count of 1, end stops at 2.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// The trial of this storage, checked, and the token compared with its boot id.
Result<TrialPointer, UpdateError> read_own_trial(UpdateRuntime const& runtime, std::string const& token,
                                                 char const* mismatch) {
  auto trial = read_trial_pointer(join_path(runtime.storage_root, kTrialPointerFile));
  if (!trial) return unexpected(std::move(trial).error());
  MB_TRY(check_trial_pointer(runtime, *trial));
  // A token of another boot stops here, before either caller touches a pointer or the backup.
  if (token != trial->boot_id) return unexpected(UpdateError::invalid_metadata(mismatch));
  return trial;
}

Result<void, UpdateError> confirm_in_storage(UpdateRuntime const& runtime, std::string const& token) {
  MB_TRY(ensure_update_storage(runtime));
  auto lock = take_writer_lock(runtime.storage_root);
  if (!lock) return unexpected(std::move(lock).error());
  auto trial = read_own_trial(runtime, token, "readiness token does not match current trial");
  if (!trial) return unexpected(std::move(trial).error());
  auto manifest = verify_signed_manifest(trial->manifest, runtime);
  if (!manifest) return unexpected(std::move(manifest).error());
  auto const& root = runtime.storage_root;
  // The file list comes from the manifest whose signature has just been verified, so that check
  // must come first.
  MB_TRY(verify_release_directory(join_path(join_path(root, kReleasesDir), trial->directory), (*manifest)->files));
  // Written before the trial pointer goes: a stop in between leaves the trial file, which a
  // repeated confirmation has to read.
  MB_TRY(write_active_pointer(join_path(root, kActivePointerFile),
                              Pointer{trial->version, trial->directory, trial->manifest}));
  MB_TRY(remove_metadata_file(join_path(root, kTrialPointerFile)));
  MB_TRY(remove_metadata_file(join_path(root, kPendingPointerFile)));
  // Last, so that any earlier failure leaves the backup in place; an error here is returned
  // although the pointers have already changed.
  return remove_profile_backup(join_path(join_path(root, kBackupsDir), trial->backup));
}

}  // namespace

Result<void, UpdateError> confirm_trial_ready(UpdateRuntime const& runtime, std::string const& token) {
  // Every early return of the confirmation comes through here, so the explanation of a stopped
  // disk is added in one place.
  auto confirmed = confirm_in_storage(runtime, token);
  if (!confirmed) return unexpected(explain_stopped_confirmation(runtime, std::move(confirmed).error()));
  return {};
}

Result<void, UpdateError> report_trial_failure(UpdateRuntime const& runtime, std::string const& token) {
  MB_TRY(ensure_update_storage(runtime));
  auto lock = take_writer_lock(runtime.storage_root);
  if (!lock) return unexpected(std::move(lock).error());
  auto trial = read_own_trial(runtime, token, "failure token does not match current trial");
  if (!trial) return unexpected(std::move(trial).error());
  auto rolled_back = rollback_trial(runtime, *trial);
  // Only a failed rollback gets the explanation; errors before it are returned as they are.
  if (!rolled_back) return unexpected(explain_stopped_rollback(runtime, *trial, std::move(rolled_back).error()));
  return {};
}

Result<std::optional<std::string>, UpdateError> read_deferred_update(UpdateRuntime const& runtime) {
  auto const path = join_path(runtime.storage_root, kDeferredUpdateFile);
  // Followed on purpose: a dangling link counts as no notice.
  if (!path_status(path)) return std::optional<std::string>();
  auto parent = metadata_parent(path);
  if (!parent) return unexpected(std::move(parent).error());
  MB_TRY(open_metadata_dir(*parent));
  auto bytes = read_pointer_file_bytes(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto value = json::parse(*bytes);
  if (!value) return unexpected(UpdateError::invalid_metadata(value.error().text()));
  // Deleted before the message is looked at, so a notice without one goes too, while text that is
  // not JSON has already returned and stays.
  MB_TRY(remove_metadata_file(path));
  auto const* message = value->find("message");
  if (message == nullptr || message->as_string() == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(first_characters(message->string(), kDeferredMessageChars));
}

}  // namespace mb::updates
