// Making a profile backup: the profile entries are copied into a new backup
// folder, small portable files are packed into the catalogue, everything is
// flushed to disk in one step at the end and "snapshot.json" is written
// last. The profile is only read; a file that changes while it is read
// stops the backup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::size_t kCopyChunk = 32'768;

struct CopiedFile {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Copies a regular file (never through a link) into a new file of
// `file_mode` (narrowed by the umask), hashing it in the same pass and
// fsyncing it; missing folders above it are made with `folder_mode`.
// "app-owned file changed during backup" when its size moves meanwhile.
Result<CopiedFile, UpdateError> copy_app_file(std::string const& source, std::string const& destination,
                                              mode_t file_mode = 0666, mode_t folder_mode = 0777);

// Makes the missing folders between `root` and the parent of `path`, each a
// real directory (never a link) made with `folder_mode`.
Result<void, UpdateError> ensure_parent_dirs(std::string const& root, std::string const& path,
                                             mode_t folder_mode = 0777);

// fsyncs every folder of the tree, each after its sub-folders.
Result<void, UpdateError> flush_backup_directory(std::string const& folder);

// Backs the profile at `profile_root` up into `backup_folder`, which must
// not exist yet. Copies and catalogue are written unflushed, then the file
// system is flushed once and the folders fsynced; only after that does
// "snapshot.json" mark the backup complete. On failure the folder is left
// as far as it got.
Result<void, UpdateError> create_profile_backup(std::string const& profile_root, std::string const& backup_folder);

}  // namespace mb::updates
