/*
 * Chooses what the app runs at this start: the release on trial, the active release or the
 * baseline payload. select_in_storage holds the writer lock while it clears what an earlier start
 * left, a trial and then an unfinished backup, and reads the active and the pending pointer. A
 * pending version is verified, the profile is backed up and a trial is recorded; then
 * select_release builds the selection. The pointer files are the state between starts, and the
 * order in which they are written and removed tells the next start how far this one came.
 */
#include "updates/boot_selection.h"

#include <chrono>

#include "core/uuid.h"
#include "updates/backup/backup_create.h"
#include "updates/backup/backup_restore.h"
#include "updates/backup/stopped_on_disk.h"
#include "updates/inventory_rules.h"
#include "updates/manifest_verify.h"
#include "updates/path_walk.h"
#include "updates/pointer_checks.h"
#include "updates/backup/profile_backup_fs.h"
#include "updates/release_verify.h"
#include "updates/runtime_descriptor.h"
#include "updates/storage.h"

namespace mb::updates {
namespace {

struct StoragePaths {
  std::string trial;
  std::string preparing;
  std::string active;
  std::string pending;
  std::string deferred;
  std::string staged;
  std::string releases;
  std::string backups;

  explicit StoragePaths(std::string const& root)
      : trial(join_path(root, kTrialPointerFile)),
        preparing(join_path(root, kPreparingBackupFile)),
        active(join_path(root, kActivePointerFile)),
        pending(join_path(root, kPendingPointerFile)),
        deferred(join_path(root, kDeferredUpdateFile)),
        staged(join_path(root, kStagedDir)),
        releases(join_path(root, kReleasesDir)),
        backups(join_path(root, kBackupsDir)) {}
};

// Whether a metadata file is there (of any type), after its folder passed
// the ancestor check.
Result<bool, UpdateError> metadata_present(std::string const& path) {
  // A folder that fails its check is an error, not an absent file, or a left-over trial could be
  // passed over.
  auto parent = metadata_parent(path);
  if (!parent) return unexpected(std::move(parent).error());
  MB_TRY(open_metadata_dir(*parent));
  return path_exists(path);
}

Result<void, UpdateError> roll_back_left_over_trial(UpdateRuntime const& runtime, StoragePaths const& paths) {
  auto present = metadata_present(paths.trial);
  if (!present) return unexpected(std::move(present).error());
  if (!*present) return {};
  auto trial = read_trial_pointer(paths.trial);
  if (!trial) return unexpected(std::move(trial).error());
  auto rolled_back = rollback_trial(runtime, *trial);
  // Explained here because the estimate of the missing room needs the trial; select_boot_runtime
  // then leaves an explained error as it is.
  if (!rolled_back) return unexpected(explain_stopped_rollback(runtime, *trial, std::move(rolled_back).error()));
  return {};
}

// The backup goes before the marker that names it. If its removal fails or is cut short, the
// marker is still there and the next start tries again; the other way round, nothing would name
// what is left.
Result<void, UpdateError> clear_interrupted_backup(StoragePaths const& paths) {
  auto present = metadata_present(paths.preparing);
  if (!present) return unexpected(std::move(present).error());
  if (!*present) return {};
  auto preparing = read_preparing_backup(paths.preparing);
  if (!preparing) return unexpected(std::move(preparing).error());
  // Version and name come from a file and lead to a deletion, so both are checked before the name
  // is joined to the backups folder.
  MB_TRY(check_strict_version(preparing->version));
  if (!is_preparing_backup_name(preparing->version, preparing->backup)) {
    return unexpected(UpdateError::invalid_metadata("unsafe preparing backup name"));
  }
  MB_TRY(remove_profile_backup(join_path(paths.backups, preparing->backup)));
  return remove_metadata_file(paths.preparing);
}

// The staged pointer of the pending version, fully verified.
Result<Pointer, UpdateError> verify_pending(UpdateRuntime const& runtime, StoragePaths const& paths,
                                            std::string const& version) {
  // The version becomes part of a file name in the next step, so its form is checked first.
  MB_TRY(check_strict_version(version));
  auto staged = read_staged_pointer(join_path(paths.staged, version + ".json"));
  if (!staged) return unexpected(std::move(staged).error());
  MB_TRY(check_pointer_version(*staged));
  if (staged->version != version) return unexpected(UpdateError::invalid_metadata("pending pointer mismatch"));
  auto manifest = verify_signed_manifest(staged->manifest, runtime);
  if (!manifest) return unexpected(std::move(manifest).error());
  // The file list counts only once the manifest's signature is verified, so the folder is compared
  // last.
  MB_TRY(verify_release_directory(join_path(paths.releases, staged->directory), (*manifest)->files));
  return std::move(*staged);
}

// A pending version that fails verification is an error and stops the start; only a backup that
// can't be made or recorded defers the update. The steps on disk are: write the preparing marker,
// make the backup, write the trial pointer, remove the marker, remove the pending pointer. Up to
// the trial pointer a stop leaves a backup to clear; from then on it leaves a trial to roll back.
Result<BootSelection, UpdateError> try_pending(UpdateRuntime const& runtime, StoragePaths const& paths,
                                               std::optional<Pointer> const& active, std::string const& version,
                                               std::string const& boot_id) {
  auto staged = verify_pending(runtime, paths, version);
  if (!staged) return unexpected(std::move(staged).error());

  auto uuid = new_uuid_v4();
  if (!uuid) return unexpected(UpdateError::io(uuid.error()));
  // The UUID gives each attempt a folder of its own, so a second try at the same version doesn't
  // meet the remains of the first.
  auto const backup_name = version + "-" + *uuid;
  auto const backup_folder = join_path(paths.backups, backup_name);
  // A backup that cannot be made, or not be recorded (a full disk), defers
  // the update; the start goes on with what ran before. Its own files go
  // first: the notice then finds the room they took.
  auto const defer = [&](UpdateError const& error) {
    (void)remove_profile_backup(backup_folder);
    (void)remove_metadata_file(paths.preparing);
    (void)remove_metadata_file(paths.pending);
    auto const reason = explain_stopped_backup(runtime, error).text();
    (void)write_deferred_update(paths.deferred, kBackupDeferredMessage + reason, version);
    // Reached even if the removals or the notice fail: their results are dropped, as what ran
    // before can start without them.
    return start_active_release(runtime, active);
  };
  // Written before the backup begins, so that a start cut short in between leaves its name for
  // clear_interrupted_backup.
  if (auto marked = write_preparing_backup(paths.preparing, PreparingBackup{version, backup_name}); !marked) {
    return defer(marked.error());
  }
  if (auto made = create_profile_backup(runtime.data_dir, backup_folder); !made) return defer(made.error());

  // `active` is empty when the baseline ran before. The backup's name goes in because the rollback
  // finds the folder by it.
  TrialPointer trial{version, staged->directory, active, backup_name, boot_id, unix_time_now(), staged->manifest};
  if (auto recorded = write_trial_pointer(paths.trial, trial); !recorded) {
    // A write that failed after its rename (the folder flush) left the
    // pointer in place. It goes before its backup does, or the next start
    // would roll back to a backup that is gone; if it cannot go, the
    // backup stays for that rollback and the start stops.
    if (auto removed = remove_metadata_file(paths.trial); !removed) return unexpected(recorded.error());
    return defer(recorded.error());
  }
  // Removed only now that the trial is recorded. If either removal fails the start stops, and the
  // next one rolls the trial back.
  MB_TRY(remove_metadata_file(paths.preparing));
  MB_TRY(remove_metadata_file(paths.pending));
  return start_trial_release(runtime, trial, boot_id);
}

Result<VerifiedAgent, UpdateError> verified_agent(std::string path, FileRecord const& record) {
  auto image = open_verified_agent(path, record);
  if (!image) return unexpected(std::move(image).error());
  return VerifiedAgent{std::move(path), std::make_shared<AgentImage const>(std::move(*image))};
}

BootSelection selection_of(std::string root, std::string version, std::optional<std::string> token,
                           std::optional<VerifiedAgent> agent, bool trial) {
  BootSelection selection{std::move(root), std::move(version), std::move(token), std::nullopt, trial, nullptr};
  if (agent) {
    selection.agent = std::move(agent->path);
    selection.agent_image = std::move(agent->image);
  }
  return selection;
}

}  // namespace

std::uint64_t unix_time_now() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before 1970 gives 0; the cast alone would turn -1 into 18446744073709551615.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<std::optional<VerifiedAgent>, UpdateError> resolve_baseline_agent(UpdateRuntime const& runtime) {
  auto const& descriptor = runtime.descriptor;
  if (!descriptor.baseline_agent) return std::optional<VerifiedAgent>();
  auto const& agent = *descriptor.baseline_agent;
  MB_TRY(check_baseline_agent(agent, descriptor.baseline_files));
  auto path = join_under_root(runtime.payload_root, agent);
  if (!path) return unexpected(std::move(path).error());
  auto verified = verified_agent(std::move(*path), descriptor.baseline_files.at(agent));
  if (!verified) return unexpected(std::move(verified).error());
  return std::optional<VerifiedAgent>(std::move(*verified));
}

// Verifies the manifest and the agent but not the release folder: the caller has to have done
// that, as start_active_release does just before and verify_pending does for a trial.
Result<BootSelection, UpdateError> select_release(UpdateRuntime const& runtime, Pointer const& pointer, bool trial,
                                                  std::optional<std::string> token) {
  MB_TRY(check_pointer_version(pointer));
  auto manifest = verify_signed_manifest(pointer.manifest, runtime);
  if (!manifest) return unexpected(std::move(manifest).error());
  auto root = join_path(join_path(runtime.storage_root, kReleasesDir), pointer.directory);
  std::optional<VerifiedAgent> agent;
  if (auto const& named = (*manifest)->payload.agent) {
    auto const record = (*manifest)->files.find(*named);
    // Manifest verification refuses this first; kept as a guard.
    if (record == (*manifest)->files.end()) {
      return unexpected(UpdateError::invalid_metadata("agent is absent from inventory"));
    }
    auto path = join_under_root(root, *named);
    if (!path) return unexpected(std::move(path).error());
    auto verified = verified_agent(std::move(*path), record->second);
    if (!verified) return unexpected(std::move(verified).error());
    agent = std::move(*verified);
  } else {
    // A release that names no agent runs with the baseline's, whose path lies under the payload
    // root, while `root` stays the release's folder.
    auto baseline = resolve_baseline_agent(runtime);
    if (!baseline) return unexpected(std::move(baseline).error());
    agent = std::move(*baseline);
  }
  return selection_of(std::move(root), pointer.version, std::move(token), std::move(agent), trial);
}

Result<BootSelection, UpdateError> start_active_release(UpdateRuntime const& runtime,
                                                        std::optional<Pointer> const& active) {
  if (!active) {
    MB_TRY(verify_release_directory(runtime.payload_root, runtime.descriptor.baseline_files));
    auto agent = resolve_baseline_agent(runtime);
    if (!agent) return unexpected(std::move(agent).error());
    return selection_of(runtime.payload_root, runtime.descriptor.baseline_version, std::nullopt, std::move(*agent),
                        false);
  }
  MB_TRY(check_pointer_version(*active));
  auto manifest = verify_signed_manifest(active->manifest, runtime);
  if (!manifest) return unexpected(std::move(manifest).error());
  MB_TRY(verify_release_directory(join_path(join_path(runtime.storage_root, kReleasesDir), active->directory),
                                  (*manifest)->files));
  return select_release(runtime, *active, false, std::nullopt);
}

// try_pending passes the boot id it recorded in the trial, so token and pointer agree.
Result<BootSelection, UpdateError> start_trial_release(UpdateRuntime const& runtime, TrialPointer const& trial,
                                                       std::string const& boot_id) {
  Pointer const pointer{trial.version, trial.directory, trial.manifest};
  return select_release(runtime, pointer, true, boot_id);
}

namespace {

Result<BootSelection, UpdateError> select_in_storage(UpdateRuntime const& runtime, std::string const& boot_id) {
  MB_TRY(ensure_update_storage(runtime));
  // Held until the function returns, so that the leftovers, the pointers and the choice belong to
  // one state.
  auto lock = take_writer_lock(runtime.storage_root);
  if (!lock) return unexpected(std::move(lock).error());
  StoragePaths const paths(runtime.storage_root);

  // The rollback comes first: a start stopped just after recording its trial leaves both files
  // naming the same backup, and clearing it first would delete what the rollback restores from.
  MB_TRY(roll_back_left_over_trial(runtime, paths));
  MB_TRY(clear_interrupted_backup(paths));

  auto active = read_active_pointer(paths.active);
  if (!active) return unexpected(std::move(active).error());
  if (*active) MB_TRY(check_active_pointer(runtime, **active));

  auto pending = read_pending_pointer(paths.pending);
  if (!pending) return unexpected(std::move(pending).error());
  if (!*pending) return start_active_release(runtime, *active);
  return try_pending(runtime, paths, *active, (*pending)->version, boot_id);
}

}  // namespace

Result<BootSelection, UpdateError> select_boot_runtime(UpdateRuntime const& runtime, std::string const& boot_id) {
  // Refused before storage is touched, as the id goes into the trial pointer and becomes its
  // token; exactly kMaxBootIdBytes is still accepted.
  if (boot_id.empty() || boot_id.size() > kMaxBootIdBytes) {
    return unexpected(UpdateError::invalid_metadata("invalid boot id"));
  }
  auto selection = select_in_storage(runtime, boot_id);
  // A backup or a rollback that the disk stopped said so already.
  if (!selection) return unexpected(explain_stopped_start(runtime, std::move(selection).error()));
  return selection;
}

}  // namespace mb::updates
