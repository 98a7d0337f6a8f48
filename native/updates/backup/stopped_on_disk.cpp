#include "updates/backup/stopped_on_disk.h"

#include <cerrno>

#include "updates/backup/profile_backup_fs.h"
#include "updates/backup/restore_room.h"
#include "updates/path_walk.h"
#include "updates/storage.h"

namespace mb::updates {
namespace {

// What a full disk lacks when nothing more is known: file entries when it
// has none left, else space.
UpdateError::Shortfall shortfall_now(std::string const& folder) {
  auto const free_now = disk_free(folder);
  bool const entries = free_now && free_now->out_of_entries();
  return {.space = !entries, .entries = entries};
}

}  // namespace

UpdateError explain_stopped_backup(UpdateRuntime const& runtime, UpdateError error) {
  if (!error.disk_failure()) return error;
  auto const shortfall = error.os_error().code == ENOSPC ? shortfall_now(runtime.data_dir) : UpdateError::Shortfall{};
  return UpdateError::stopped_on_disk(error.os_error(), UpdateError::Step::backup, runtime.data_dir, shortfall);
}

UpdateError explain_stopped_rollback(UpdateRuntime const& runtime, TrialPointer const& trial, UpdateError error) {
  if (!error.disk_failure()) return error;
  if (auto const open = path_exists(join_path(runtime.storage_root, kTrialPointerFile)); open && !*open) return error;
  UpdateError::Shortfall shortfall;
  if (error.os_error().code == ENOSPC) {
    // Without the estimate the user still learns what happened and where.
    if (auto const room = restore_room_needed(runtime, trial)) {
      shortfall = {
          .space = room->bytes != 0, .entries = room->entries != 0, .bytes = room->bytes, .files = room->entries};
    } else {
      shortfall = shortfall_now(runtime.data_dir);
    }
  }
  return UpdateError::stopped_on_disk(error.os_error(), UpdateError::Step::rollback, runtime.data_dir, shortfall);
}

}  // namespace mb::updates
