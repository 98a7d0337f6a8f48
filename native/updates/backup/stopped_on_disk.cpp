#include "updates/backup/stopped_on_disk.h"

#include <cerrno>

#include "updates/backup/profile_backup_fs.h"
#include "updates/backup/restore_room.h"
#include "updates/path_walk.h"
#include "updates/storage.h"

namespace mb::updates {
namespace {

// What a full disk lacks when nothing more is known: file entries when it
// has none left, else space. A folder not made yet is on its parent's disk.
UpdateError::Shortfall shortfall_now(std::string folder) {
  auto free_now = disk_free(folder);
  while (!free_now && free_now.error().os_error().code == ENOENT && folder.find('/') != std::string::npos) {
    auto const parent = metadata_parent(folder);
    if (!parent || *parent == folder) break;
    folder = *parent;
    free_now = disk_free(folder);
  }
  bool const entries = free_now && free_now->out_of_entries();
  return {.space = !entries, .entries = entries};
}

// False only when "trial.json" is surely gone: the trial is over.
bool trial_left(UpdateRuntime const& runtime) {
  auto const present = path_exists(join_path(runtime.storage_root, kTrialPointerFile));
  return !present || *present;
}

// The error of `step` with what the disk lacks now when it is full; a read
// names its file, anything else the profile folder `data_dir`.
UpdateError explained(std::string const& data_dir, UpdateError const& error, UpdateError::Step step,
                      UpdateError::Shortfall shortfall = {}) {
  if (!error.file().empty()) {
    return UpdateError::stopped_on_disk(error.os_error(), step, error.file(), shortfall,
                                        UpdateError::Holding::file);
  }
  if (error.os_error().code == ENOSPC && !shortfall.space && !shortfall.entries) {
    shortfall = shortfall_now(data_dir);
  }
  return UpdateError::stopped_on_disk(error.os_error(), step, data_dir, shortfall);
}

}  // namespace

UpdateError explain_stopped_backup(UpdateRuntime const& runtime, UpdateError error) {
  if (!error.disk_failure() || error.explained()) return error;
  return explained(runtime.data_dir, error, UpdateError::Step::backup);
}

UpdateError explain_stopped_start(UpdateRuntime const& runtime, UpdateError error) {
  return explain_stopped_start(runtime.data_dir, std::move(error));
}

UpdateError explain_stopped_start(std::string const& data_dir, UpdateError error) {
  if (!error.disk_failure() || error.explained()) return error;
  return explained(data_dir, error, UpdateError::Step::start);
}

UpdateError explain_stopped_confirmation(UpdateRuntime const& runtime, UpdateError error) {
  if (!error.disk_failure() || error.explained()) return error;
  // Confirmed already: only the deletion of its backup failed.
  if (!trial_left(runtime)) return error;
  return explained(runtime.data_dir, error, UpdateError::Step::confirmation);
}

UpdateError explain_stopped_rollback(UpdateRuntime const& runtime, TrialPointer const& trial, UpdateError error) {
  if (!error.disk_failure() || error.explained()) return error;
  if (!trial_left(runtime)) return error;
  UpdateError::Shortfall shortfall;
  if (error.os_error().code == ENOSPC && error.file().empty()) {
    // Without the estimate the user still learns what happened and where.
    if (auto const room = restore_room_needed(runtime, trial)) {
      shortfall = {
          .space = room->bytes != 0, .entries = room->entries != 0, .bytes = room->bytes, .files = room->entries};
    }
  }
  return explained(runtime.data_dir, error, UpdateError::Step::rollback, shortfall);
}

}  // namespace mb::updates
