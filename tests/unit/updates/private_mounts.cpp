/*
 * Runs a test body in a forked child that has its own mount namespace and a tmpfs as TMPDIR, and
 * gives such bodies helpers to mount, to fill a disk and to make a mount come and go. The child
 * reports through its exit code, which the parent turns into a pass, a failure or a skip. The
 * helpers record their failures in the calling process, so inside a body they count towards the
 * child's exit code.
 */
#include "private_mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace mb::updates::testing {
namespace {

namespace fs = std::filesystem;

// Exit code of a child that could not set up its mounts, distinct from 0 for a pass and 1 for a
// failed body, so that the parent can skip instead of fail.
constexpr int kUnavailable = 77;

// The stream is closed before it is tested, because the buffered text may reach the kernel only
// then and a refused write would otherwise go unnoticed. A failed open gives false as well.
bool write_proc(char const* path, std::string const& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A mount namespace of our own; without the right to make one directly, a
// user namespace in which this process is root comes with it.
bool enter_private_namespace() {
  // Read before unshare: in a new user namespace without a mapping these calls no longer return
  // the caller's real ids.
  auto const uid = ::getuid();
  auto const gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
      return false;
    }
    // An unprivileged process may write gid_map only after setgroups is denied, so the order
    // matters. Each map line covers one id: for uid 1000 it is "0 1000 1", which makes that user
    // root inside.
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      std::fprintf(stderr, "no identity in the user namespace\n");
      return false;
    }
  }
  // Nothing mounted here may reach the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "mounts cannot be made private: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void run_with_private_mounts(std::string const& tmpfs_options, std::function<void()> const& body) {
  auto base = (fs::temp_directory_path() / "mb-mounts-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = kUnavailable;
    if (enter_private_namespace()) {
      if (::mount("tmpfs", base.c_str(), "tmpfs", 0, tmpfs_options.c_str()) == 0) {
        ::setenv("TMPDIR", base.c_str(), 1);
        // An exception must not leave this block, or the child would unwind into its copy of the
        // test runner and carry on there as a second test process.
        try {
          body();
        } catch (std::exception const& error) {
          ADD_FAILURE() << "exception: " << error.what();
        }
        code = ::testing::Test::HasFailure() ? 1 : 0;
      } else {
        std::fprintf(stderr, "no tmpfs: %s\n", std::strerror(errno));
      }
    }
    // _exit does not flush stdio, so the child's failure messages would be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the status at 0, which reads as a
  // pass.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::rmdir(base.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) {
    GTEST_SKIP() << "a private mount namespace with a tmpfs cannot be made here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's child failed (wait status " << status
                                                              << "); its failures are printed above";
}

void mount_tmpfs(std::string const& target, std::string const& options) {
  EXPECT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()), 0)
      << target << ": " << std::strerror(errno);
}

void bind_mount(std::string const& source, std::string const& target) {
  EXPECT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << source << " on " << target << ": " << std::strerror(errno);
}

void unmount(std::string const& target) {
  // Without MNT_DETACH a mount still in use is refused as busy, so a descriptor left open on it
  // fails the test.
  EXPECT_EQ(::umount2(target.c_str(), 0), 0) << target << ": " << std::strerror(errno);
}

std::uint64_t free_bytes(std::string const& folder) {
  struct statvfs status {};
  EXPECT_EQ(::statvfs(folder.c_str(), &status), 0) << folder;
  // f_bavail counts blocks of f_frsize bytes; the cast makes the product 64 bits wide.
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

void fill_disk(std::string const& folder, std::uint64_t leave_bytes) {
  auto const path = folder + "/filler";
  // O_APPEND matters for the single-byte writes below: posix_fallocate does not move the file
  // offset, so without it they would start over at the beginning of the file instead of growing
  // it.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  auto const available = free_bytes(folder);
  if (available > leave_bytes) {
    struct stat status {};
    ::fstat(fd, &status);
    // Space is added behind the present end, so a second call extends the same filler. With 8 MiB
    // free and 1 MiB to leave, the file grows by 7 MiB.
    auto const grow = static_cast<off_t>(available - leave_bytes);
    EXPECT_EQ(::posix_fallocate(fd, status.st_size, grow), 0) << path;
  }
  if (leave_bytes == 0) {
    // Whatever rounding left: one byte at a time until the disk refuses.
    char const byte = 'x';
    while (::write(fd, &byte, 1) == 1) {
    }
  }
  ::close(fd);
}

std::uint64_t use_up_file_entries(std::string const& folder) {
  auto const entries = folder + "/entries";
  EXPECT_EQ(::mkdir(entries.c_str(), 0700), 0) << entries << ": " << std::strerror(errno);
  // Both the next file's name and the count: once 0, 1 and 2 exist and 3 is refused, the result is
  // 3.
  std::uint64_t made = 0;
  while (true) {
    auto const path = entries + "/" + std::to_string(made);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      EXPECT_EQ(errno, ENOSPC) << path << ": " << std::strerror(errno);
      return made;
    }
    ::close(fd);
    ++made;
  }
}

// The thread starts during construction and uses the other members at once. This works because
// flapper_ is declared last in the class and is therefore initialised after the paths and stop_.
FlappingMount::FlappingMount(std::string source, std::string target)
    : source_(std::move(source)), target_(std::move(target)), flapper_([this] {
        while (!stop_.load()) {
          // A refused mount is retried without a pause, and the loop condition still sees stop_ in
          // between.
          if (::mount(source_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) continue;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          ::umount2(target_.c_str(), MNT_DETACH);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }) {}

// The thread must be joined before the members it reads are destroyed. The loop then takes off
// mounts until none is left, since a failed detach in the thread may have left several stacked.
FlappingMount::~FlappingMount() {
  stop_ = true;
  flapper_.join();
  while (::umount2(target_.c_str(), MNT_DETACH) == 0) {
  }
}

}  // namespace mb::updates::testing
