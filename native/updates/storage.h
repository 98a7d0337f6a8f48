// The update storage tree under the data directory, its writer lock, and the
// small file-system operations every update operation uses. Nothing here
// follows a symbolic link.
#pragma once

#include <string>
#include <string_view>

#include "core/fd.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

// File and folder names inside storage_root.
inline constexpr char kWriterLockFile[] = "writer.lock";
inline constexpr char kActivePointerFile[] = "active.json";
inline constexpr char kTrialPointerFile[] = "trial.json";
inline constexpr char kPendingPointerFile[] = "pending.json";
inline constexpr char kPreparingBackupFile[] = "preparing-backup.json";
inline constexpr char kDeferredUpdateFile[] = "deferred-update.json";
inline constexpr char kStagedDir[] = "staged";
inline constexpr char kReleasesDir[] = "releases";
inline constexpr char kBackupsDir[] = "backups";

// Creates data_dir (every prefix a real directory), "code-updates",
// storage_root and its five folders, then sets storage_root to 0o700.
Result<void, UpdateError> ensure_update_storage(UpdateRuntime const& runtime);
// One storage folder: an existing directory, or made now (0o777 & ~umask).
Result<void, UpdateError> ensure_storage_dir(std::string const& path);

// The open "writer.lock" holding an exclusive flock; closing releases it.
class WriterLock {
 public:
  explicit WriterLock(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Opens (creating, never truncating, refusing a link, close-on-exec so no
// child inherits it) storage_root/"writer.lock", requires a regular file
// ("invalid writer lock file") and waits for the exclusive lock.
Result<WriterLock, UpdateError> take_writer_lock(std::string const& storage_root);

// Proves that `folder` and all its ancestors are real directories; opens,
// creates and locks nothing. "metadata ancestor is not a real directory: "
// followed by the first offending prefix.
Result<void, UpdateError> open_metadata_dir(std::string const& folder);

// Opens the folder read-only and fsyncs it (retrying on EINTR).
Result<void, UpdateError> sync_directory(std::string const& folder);

// The parent of a metadata path ("metadata has no parent" when its last
// component is not a name).
Result<std::string, UpdateError> metadata_parent(std::string const& path);

// Unlinks a metadata file when it exists; anything but a regular file is
// refused ("refusing unsafe metadata removal"). The folder is not flushed.
Result<void, UpdateError> remove_metadata_file(std::string const& path);

// Removes a backup folder tree with descriptor-relative calls, never
// following a link; missing is success; a non-directory is refused
// ("invalid profile backup path"). A mount point inside stays, with the
// folders above it, and is named on standard error.
Result<void, UpdateError> remove_profile_backup(std::string const& path);

// 1-160 bytes of [A-Za-z0-9._-], not "." or ".."; else InvalidMetadata
// "invalid release pointer".
Result<void, UpdateError> check_release_name(std::string_view name);

// `name` is version + "-" + a UUID in any standard text form.
bool is_preparing_backup_name(std::string_view version, std::string_view name);

// root joined with the plain names of `relative`; UnsafeArchive
// "unsafe path component" or "path escapes extraction root".
Result<std::string, UpdateError> join_under_root(std::string const& root, std::string_view relative);

}  // namespace mb::updates
