// File-system building blocks: opens that always carry O_CLOEXEC, read and
// write loops that retry EINTR, bounded reads, flushes and an atomic write.
// Errors are OsError; a few carry a fixed message instead of an errno.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/fd.h"
#include "core/os_error.h"
#include "core/result.h"

namespace mb {

// open(2) with O_CLOEXEC added; callers add O_NOFOLLOW, O_NONBLOCK, ...
Result<Fd, OsError> open_file(std::string const& path, int flags, mode_t mode = 0);
// openat(2) relative to an open folder, O_CLOEXEC added.
Result<Fd, OsError> open_file_at(int dir_fd, std::string const& name, int flags, mode_t mode = 0);

// fstat/lstat/stat as values.
Result<struct stat, OsError> fd_status(int fd);
Result<struct stat, OsError> link_status(std::string const& path);  // does not follow a final link
Result<struct stat, OsError> path_status(std::string const& path);  // follows links

// One read(2), repeated while interrupted; 0 means end of file.
Result<std::size_t, OsError> read_some(int fd, void* buffer, std::size_t size);

// The failure of a write that takes no byte.
inline constexpr char kWriteTookNoByteText[] = "failed to write whole buffer";

// Writes every byte, continuing after short writes and EINTR. A write
// that takes no byte fails with kWriteTookNoByteText.
Result<void, OsError> write_all(int fd, ByteView bytes);

struct BoundedRead {
  std::string bytes;      // at most cap + 1 bytes
  bool exceeded = false;  // more than cap bytes were there
};

// Reads until end of file or until cap + 1 bytes arrived, whichever is
// first; the caller decides what an exceeded cap means.
Result<BoundedRead, OsError> read_bounded(int fd, std::size_t cap);

// Reads until end of file, without a limit.
Result<std::string, OsError> read_whole(int fd);

// The names in the open folder, "." and ".." left out, in the order the file
// system gives them. Read through a descriptor of its own, closed on return.
Result<std::vector<std::string>, OsError> folder_names(int folder);

// fsync / fdatasync, repeated while interrupted.
Result<void, OsError> sync_file(int fd);
Result<void, OsError> sync_file_data(int fd);
// syncfs: every file, folder and metadata change of the file system that
// holds `fd` reaches the disk. Reports a write-back error that happened
// anywhere on it since `fd` was opened.
Result<void, OsError> sync_file_system(int fd);

// Opens the folder read-only, fsyncs it (retrying EINTR) and closes it, so
// that a rename or creation inside it survives a crash.
Result<void, OsError> flush_directory(std::string const& folder);

// The folder part of a path ("." when it has none; "/" for "/x").
std::string parent_folder(std::string const& path);

// Replaces `path` with `bytes` in one step: a temporary file
// ".<name>.<uuid>.tmp" is created exclusively beside it (no link followed,
// `mode` narrowed by the umask), written, fsynced and renamed over the
// target, then the folder is flushed. The temporary file is removed on any
// failure before the rename. A failing folder flush is reported although
// the new content is already in place.
Result<void, OsError> write_file_atomically(std::string const& path, ByteView bytes, mode_t mode = 0666);

}  // namespace mb
