// What a rollback that a full disk stopped needs: about how much room, in
// space and in file entries (inodes), on the disk of the profile folder.
// Reads only; runs where the rollback's failure is reported, under the same
// writer lock, after the restore.
#pragma once

#include <cstdint>
#include <string>

#include "updates/metadata_files.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

// What the disk of a folder has free for the unprivileged.
struct DiskFree {
  std::uint64_t block = 0;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  bool counts_entries = false;  // some file systems have no fixed number of entries
  bool read_only = false;       // mounted read-only
  bool out_of_entries() const { return counts_entries && entries == 0; }
};
Result<DiskFree, UpdateError> disk_free(std::string const& folder);

// About how much must be freed on the profile's disk before the rollback of
// `trial` can complete: bytes in whole blocks, and file entries (files or
// folders to remove), each 0 when what is free now is enough, but never
// both: then a disk out of entries lacks one entry, any other one block.
// Entry by entry in restore order, each clearing frees what the profile
// holds there now and the restore then takes what the backup puts back (its
// copies as they lie on disk, its packed files in whole blocks, one entry
// for each file and folder); the highest sum of these less what is free
// now. Mount points count for nothing: the restore leaves them.
struct RestoreRoom {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};
Result<RestoreRoom, UpdateError> restore_room_needed(UpdateRuntime const& runtime, TrialPointer const& trial);

}  // namespace mb::updates
