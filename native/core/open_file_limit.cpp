#include "core/open_file_limit.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/proc_text.h"

namespace mb {
namespace {

// Written once at start, before any other thread exists; read by children
// after a fork, where nothing may lock.
rlimit g_user_limit{};
std::atomic<bool> g_raised{false};

struct DirCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// The open descriptors, the listing's own left out; else the error number.
Result<std::size_t, int> open_descriptor_count() {
  auto listed = open_file("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  if (!listed) return unexpected(listed.error().code);
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listed->get()));
  if (!listing) return unexpected(errno);
  listed->release();  // owned by the listing now
  std::size_t names = 0;
  errno = 0;
  while (dirent const* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] != '.') ++names;
  }
  if (errno != 0) return unexpected(errno);
  return names - 1;
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit const raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  g_user_limit = limit;
  g_raised.store(true, std::memory_order_release);
  // A library that forks a program (a D-Bus autolaunch, a spawn with a setup
  // step) gives it the user's limit too. Processes started without a fork,
  // through posix_spawn (the web engine's own), keep the raised one.
  (void)::pthread_atfork(nullptr, nullptr, [] { restore_user_open_file_limit(); });
}

void restore_user_open_file_limit() noexcept {
  if (!g_raised.load(std::memory_order_acquire)) return;
  // One system call; lowering a soft limit never fails for want of privilege.
  (void)::setrlimit(RLIMIT_NOFILE, &g_user_limit);
}

bool leaves_descriptor_reserve(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  auto const soft = static_cast<std::size_t>(limit.rlim_cur);
  if (reserve >= soft) return false;
  std::size_t const most_open = soft - reserve;
  // The descriptor table is never smaller than the count, and its size is
  // one small read; the count needs a walk of every descriptor.
  if (auto status = read_proc_text("/proc/self/status")) {
    if (auto table = keyed_number(*status, "FDSize:"); table && *table <= most_open) return true;
  }
  auto open = open_descriptor_count();
  if (!open) return open.error() != EMFILE && open.error() != ENFILE;
  return *open <= most_open;
}

}  // namespace mb
