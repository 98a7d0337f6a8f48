/*
 * Makes chosen file calls of SQLite fail with a chosen errno, by swapping the open, pread64 and
 * pwrite64 entries of its default VFS for wrappers. Each wrapper asks whether the armed failure
 * applies to its path, and otherwise passes the call on to the saved original. The constructor
 * saves and swaps, the destructor puts the originals back. All state is in unguarded globals, so
 * one failure can be armed at a time.
 */
#include "sqlite_calls.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace mb::updates::testing {
namespace {

// Borrowed from the caller, whose object has to outlive the arming; null lets calls through.
SqliteFailure* armed = nullptr;
sqlite3_syscall_ptr real_open = nullptr;
sqlite3_syscall_ptr real_read = nullptr;
sqlite3_syscall_ptr real_write = nullptr;

// Reads and writes carry just a descriptor, so the path comes from its link under /proc. It is
// empty when the link can't be read.
std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  auto const length = ::readlink(link, target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// The armed errno for this call, or 0 when it goes on.
int failure_for(SqliteCall call, std::string const& path) {
  auto* failure = armed;
  // The file is matched as a prefix, so a database's path also covers its "-wal" and "-journal"
  // files.
  if (failure == nullptr || failure->call != call || !path.starts_with(failure->file)) return 0;
  // Only matching calls are counted. With pass at 2 the third one fails, and with once set the
  // fourth goes on again.
  if (++failure->seen <= failure->pass || (failure->once && failure->failed > 0)) return 0;
  ++failure->failed;
  return failure->error;
}

int open_call(char const* path, int flags, int mode) {
  if (int const error = failure_for(SqliteCall::open, path); error != 0) {
    errno = error;
    return -1;
  }
  // SQLite stores its calls as a generic function pointer, which must be cast back to the real
  // signature before use.
  return reinterpret_cast<int (*)(char const*, int, int)>(real_open)(path, flags, mode);
}

ssize_t read_call(int fd, void* buffer, size_t size, off_t offset) {
  if (int const error = failure_for(SqliteCall::read, path_of(fd)); error != 0) {
    errno = error;
    return -1;
  }
  return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(real_read)(fd, buffer, size, offset);
}

ssize_t write_call(int fd, void const* buffer, size_t size, off_t offset) {
  if (int const error = failure_for(SqliteCall::write, path_of(fd)); error != 0) {
    errno = error;
    return -1;
  }
  return reinterpret_cast<ssize_t (*)(int, void const*, size_t, off_t)>(real_write)(fd, buffer, size, offset);
}

void set(sqlite3_vfs* vfs, char const* name, sqlite3_syscall_ptr call) {
  if (vfs->xSetSystemCall(vfs, name, call) != SQLITE_OK) {
    throw std::runtime_error(std::string("no system call ") + name);
  }
}

}  // namespace

ArmedSqliteFailure::ArmedSqliteFailure(SqliteFailure& failure) {
  sqlite3_initialize();
  auto* vfs = sqlite3_vfs_find(nullptr);
  // Saved before the swap; afterwards these lookups would return the wrappers, which would then
  // call themselves.
  real_open = vfs->xGetSystemCall(vfs, "open");
  real_read = vfs->xGetSystemCall(vfs, "pread64");
  real_write = vfs->xGetSystemCall(vfs, "pwrite64");
  if (real_open == nullptr || real_read == nullptr || real_write == nullptr) {
    throw std::runtime_error("the database library reads and writes by other calls");
  }
  armed = &failure;
  set(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(open_call));
  set(vfs, "pread64", reinterpret_cast<sqlite3_syscall_ptr>(read_call));
  set(vfs, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(write_call));
}

ArmedSqliteFailure::~ArmedSqliteFailure() {
  auto* vfs = sqlite3_vfs_find(nullptr);
  // A null call puts back the library's own.
  vfs->xSetSystemCall(vfs, nullptr, nullptr);
  // Cleared last, after the wrappers are out of the VFS.
  armed = nullptr;
}

}  // namespace mb::updates::testing
