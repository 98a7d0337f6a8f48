/*
 * Wraps POSIX file calls so that failures come back as OsError values and interrupted opens,
 * reads, writes and syncs are started again. The larger operations are built from these wrappers:
 * bounded and unbounded reads share one chunked loop, and the atomic replacement chains open,
 * write, sync, rename and a folder flush in that order. Functions given a raw descriptor leave it
 * open for the caller, while those that open one themselves hold it in an owner that closes it on
 * every way out.
 */
#include "core/files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/uuid.h"

namespace mb {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// EINTR means the open was interrupted before it gave a descriptor, so trying again leaks nothing;
// any other errno ends the loop. `mode` matters only when the flags can create a file.
Result<Fd, OsError> open_file(std::string const& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd{fd};
    if (errno != EINTR) return unexpected(last_os_error());
  }
}

Result<Fd, OsError> open_file_at(int dir_fd, std::string const& name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd{fd};
    if (errno != EINTR) return unexpected(last_os_error());
  }
}

Result<struct stat, OsError> fd_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(last_os_error());
  return st;
}

Result<struct stat, OsError> link_status(std::string const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return unexpected(last_os_error());
  return st;
}

Result<struct stat, OsError> path_status(std::string const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(last_os_error());
  return st;
}

Result<std::size_t, OsError> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(last_os_error());
  }
}

Result<void, OsError> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_os_error());
    }
    // Without this check `done` would not move and the loop could spin forever. Such a write sets
    // no errno, hence code 0 and a fixed text.
    if (n == 0) return unexpected(OsError{0, kWriteTookNoByteText});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Appends until end of file or until `limit` bytes are held.
Result<void, OsError> read_into(int fd, std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    std::size_t want = std::min(kReadChunk, limit - out.size());
    std::size_t old = out.size();
    // The string grows first so that the read can fill it in place, then shrinks to what arrived.
    // With a cap of 100000 the limit is 100001: the first request is for 65536 bytes and, once
    // those are held, the next is for at most 34465.
    out.resize(old + want);
    auto n = read_some(fd, out.data() + old, want);
    if (!n) {
      out.resize(old);
      return unexpected(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return {};
}

}  // namespace

Result<BoundedRead, OsError> read_bounded(int fd, std::size_t cap) {
  BoundedRead result;
  // cap + 1 so that a file exactly at the cap is told apart from a bigger one.
  std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  MB_TRY(read_into(fd, result.bytes, limit));
  // With a cap of SIZE_MAX the limit could not be raised by one without wrapping to 0, so there
  // this stays false.
  result.exceeded = result.bytes.size() > cap;
  return result;
}

Result<std::vector<std::string>, OsError> folder_names(int folder) {
  // Opening "." gives a read position of its own; a duplicate of `folder` would share its offset,
  // and the listing would move the caller's.
  auto own = open_file_at(folder, ".", O_RDONLY | O_DIRECTORY);
  if (!own) return unexpected(own.error());
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(own->get()));
  if (!listing) return unexpected(last_os_error());
  // Must follow the null check: when fdopendir fails, `own` still has to close the descriptor, and
  // after success closedir does, so keeping both would close it twice.
  own->release();  // owned by the listing now
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it before each call tells the two apart.
    errno = 0;
    dirent const* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return unexpected(last_os_error());
      return names;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
}

Result<std::string, OsError> read_whole(int fd) {
  std::string out;
  MB_TRY(read_into(fd, out, SIZE_MAX));
  return out;
}

Result<void, OsError> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(last_os_error());
  }
  return {};
}

Result<void, OsError> sync_file_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return unexpected(last_os_error());
  }
  return {};
}

Result<void, OsError> sync_file_system(int fd) {
  while (::syncfs(fd) != 0) {
    if (errno != EINTR) return unexpected(last_os_error());
  }
  return {};
}

Result<void, OsError> flush_directory(std::string const& folder) {
  auto fd = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(fd.error());
  return sync_file(fd->get());
}

std::string parent_folder(std::string const& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void, OsError> write_file_atomically(std::string const& path, ByteView bytes, mode_t mode) {
  auto uuid = new_uuid_v4();
  if (!uuid) return unexpected(uuid.error());
  std::string folder = parent_folder(path);
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Kept in the target's own folder because rename cannot cross file systems. "a/b" gives
  // "a/.b.<uuid>.tmp", and "/x" gives "/.x.<uuid>.tmp" without a doubled slash.
  std::string temp = (folder == "/" ? "" : folder) + "/." + name + "." + *uuid + ".tmp";
  if (slash == std::string::npos) temp = "." + name + "." + *uuid + ".tmp";

  auto fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return unexpected(fd.error());
  auto written = [&]() -> Result<void, OsError> {
    MB_TRY(write_all(fd->get(), bytes));
    // The content has to reach the disk before the rename, or a crash could leave the target name
    // on a file with missing data.
    MB_TRY(sync_file(fd->get()));
    fd->reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return unexpected(last_os_error());
    return {};
  }();
  if (!written) {
    fd->reset();
    ::unlink(temp.c_str());  // best effort: the write's own error matters more
    return written;
  }
  return flush_directory(folder);
}

}  // namespace mb
