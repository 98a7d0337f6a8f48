// Tests that mount file systems: a child process with a mount namespace of
// its own, whose TMPDIR is a fresh tmpfs, so that scratch folders, mounts
// and a full disk stay inside it and vanish with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace mb::updates::testing {

// Runs `body` in such a child; `tmpfs_options` size its TMPDIR ("size=8m").
// A root process gets the namespace directly, any other a user namespace
// of its own as well. The child prints its failures and its exit code fails
// the test; where the namespace or the tmpfs cannot be made (unprivileged
// user namespaces refused, no CAP_SYS_ADMIN) the test is skipped.
void run_with_private_mounts(std::string const& tmpfs_options, std::function<void()> const& body);

// Mounts inside such a body; a refusal fails the test.
void mount_tmpfs(std::string const& target, std::string const& options);
void bind_mount(std::string const& source, std::string const& target);
void unmount(std::string const& target);

// Inside such a body: binds `source` over `target` and takes it off again,
// 200 µs each way, until it is destroyed, which leaves `target` unmounted.
// Detached unmounts: a descriptor the host holds on the mount must not keep it.
class FlappingMount {
 public:
  FlappingMount(std::string source, std::string target);
  ~FlappingMount();
  FlappingMount(FlappingMount const&) = delete;
  FlappingMount& operator=(FlappingMount const&) = delete;

 private:
  std::string const source_, target_;
  std::atomic<bool> stop_{false};
  std::thread flapper_;
};

// Fills the file system of `folder` with a file "filler" in it until at
// most `leave_bytes` stay free for the unprivileged; 0 fills it completely.
void fill_disk(std::string const& folder, std::uint64_t leave_bytes);
// Free bytes for the unprivileged on the file system of `folder`.
std::uint64_t free_bytes(std::string const& folder);
// Makes empty files in the folder "entries" of `folder` until its file
// system has no file entry (inode) left; their number. Space stays free.
std::uint64_t use_up_file_entries(std::string const& folder);

}  // namespace mb::updates::testing
