#include "call_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace mb::updates::testing {
namespace {

CallHook* armed_hook = nullptr;

std::string path_of(int fd) {
  if (fd == AT_FDCWD) return std::filesystem::current_path().string();
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  auto const length = ::readlink(link, target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// The hook's errno for the call, or 0 when the call goes on.
int run_hook(Call call, bool after, int fd, char const* name) {
  auto* hook = armed_hook;
  // `fired` is looked at last: only the thread that reads the target file
  // touches it.
  if (hook == nullptr || hook->call != call || hook->after != after) return 0;
  auto const path = name == nullptr ? path_of(fd) : name[0] == '/' ? std::string(name) : path_of(fd) + "/" + name;
  bool const itself = call != Call::mkdir && path == hook->target;
  bool const inside =
      call != Call::mkdirat && call != Call::read && std::filesystem::path(path).parent_path() == hook->target;
  if ((!itself && !inside) || hook->fired) return 0;
  hook->fired = true;
  hook->action();
  return hook->fail_with;
}

// The hook before and after the system call, which sees (and leaves) the
// caller's errno; a hook that fails the call keeps it from the kernel.
template <class SystemCall>
auto hooked(Call call, int fd, char const* name, SystemCall const& system_call) {
  int const saved = errno;
  if (int const failure = run_hook(call, false, fd, name); failure != 0) {
    errno = failure;
    return decltype(system_call())(-1);
  }
  errno = saved;
  auto const result = system_call();
  int const error = errno;
  run_hook(call, true, fd, name);
  errno = error;
  return result;
}

}  // namespace

ArmedHook::ArmedHook(CallHook& hook) { armed_hook = &hook; }
ArmedHook::~ArmedHook() { armed_hook = nullptr; }

}  // namespace mb::updates::testing

using mb::updates::testing::Call;
using mb::updates::testing::hooked;

extern "C" int unlinkat(int fd, char const* name, int flags) noexcept {
  return hooked(Call::unlinkat, fd, name, [&] { return static_cast<int>(::syscall(SYS_unlinkat, fd, name, flags)); });
}

extern "C" int mkdirat(int fd, char const* name, mode_t mode) noexcept {
  return hooked(Call::mkdirat, fd, name, [&] { return static_cast<int>(::syscall(SYS_mkdirat, fd, name, mode)); });
}

extern "C" int mkdir(char const* name, mode_t mode) noexcept {
  return hooked(Call::mkdir, AT_FDCWD, name,
                [&] { return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, name, mode)); });
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  return hooked(Call::read, fd, nullptr, [&] { return static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, size)); });
}
