// Bridge: the one owner of the agent connection and of the application's
// lifecycle flags. It holds what the threads of one connected agent service
// share: its standard input (writer), its process (child), the requests
// awaiting its "result" (pending, next_request_id), the generation that tells
// the current connection from a retired one, the boot the launcher selected,
// the folder the pinewell scheme serves and whether the application quits.
// run_app creates it empty once per desktop process, before the application
// is built; everyone else shares it by reference counting until the process
// ends. Only this folder connects (agent_launcher) and disconnects
// (agent_lifecycle) the agent.
//
// Lock order: `launch_lock` first; under it, at most one of the leaf locks
// (frontend_root, profile_dir, boot, pending, writer, child) at a time. The
// main thread never takes `launch_lock`. No lock is held while a write may
// wait for the pipe: the writer's own thread does that (a sender writes only
// what the pipe takes at once, under the writer's lock).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fd.h"
#include "agent/agent_input.h"

namespace mb {

struct BootRecord;      // what the launcher keeps about the running agent's boot
struct PendingRequest;  // one request awaiting the agent's "result"

// A value guarded by a mutex of its own.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Locked {
   public:
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }
  T get() {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

struct ChildProcess {
  pid_t pid = -1;
  std::optional<int> exit_status;  // once reaped
  Fd pidfd;                        // where the system gives one
};

struct Bridge {
  Guarded<std::filesystem::path> frontend_root;  // folder the pinewell scheme serves
  Guarded<std::filesystem::path> profile_dir;    // data directory of the last launch
  Guarded<std::shared_ptr<BootRecord>> boot;     // null until a launch selected a release
  Guarded<std::map<std::uint64_t, std::shared_ptr<PendingRequest>>> pending;
  std::atomic<std::uint64_t> next_request_id{0};  // last id handed out; the first is 1
  std::atomic<std::uint64_t> generation{0};       // incarnation of the agent connection
  std::mutex launch_lock;                         // outermost; guards no data
  AgentInput writer;                              // agent's stdin; closed: none connected
  // Held by a launch across the spawn (under launch_lock, with nothing
  // locked inside it), so a disconnect meanwhile finds the new process.
  Guarded<std::optional<ChildProcess>> child;
  std::atomic<bool> quitting{false};  // never cleared once set

  std::uint64_t take_request_id() { return next_request_id.fetch_add(1) + 1; }
  // The launcher's and disconnect's increment; returns the new generation.
  std::uint64_t advance_generation() { return generation.fetch_add(1) + 1; }
  bool is_current(std::uint64_t own_generation) const { return generation.load() == own_generation; }
};

}  // namespace mb
