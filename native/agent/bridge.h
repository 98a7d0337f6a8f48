// Bridge: the one owner of the agent connection and of the application's
// lifecycle flags. It holds what the threads of one connected agent service
// share: its standard input, its process, the requests awaiting its "result",
// the generation that tells the current connection from a retired one, the
// boot the launcher selected, the folder the pinewell scheme serves and
// whether the application quits. Its state is its own: others request, send,
// disconnect and ask through the methods below. run_app creates it empty once
// per desktop process, before the application is built; everyone else shares
// it by reference counting until the process ends. Only this folder connects
// (agent_launcher) and disconnects (agent_lifecycle) the agent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/fd.h"
#include "core/function_ref.h"
#include "core/json/json_value.h"
#include "core/result.h"
#include "agent/agent_input.h"
#include "agent/child_process.h"
#include "agent/pending_requests.h"

namespace mb {

struct BootRecord;  // what the launcher keeps about the running agent's boot

// What a spawn refused because the application quits, or a newer launch or
// a disconnect retired its generation, ends with.
inline constexpr char kAppClosingText[] = "The app is closing.";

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

class Bridge {
 public:
  Bridge() = default;
  Bridge(Bridge const&) = delete;
  Bridge& operator=(Bridge const&) = delete;

  // --- launches
  // Held by one launch from start to end, and by the watchdog's disconnect;
  // never on the main thread.
  [[nodiscard]] std::unique_lock<std::mutex> hold_launch() { return std::unique_lock(launch_lock_); }
  // The launcher's and disconnect's increment; returns the new generation.
  std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }
  std::uint64_t generation() const { return generation_.load(); }
  // Whether `own_generation` is the current connection's: threads and
  // replies of a retired one stop.
  bool is_current(std::uint64_t own_generation) const { return generation_.load() == own_generation; }
  // Under the child lock, so that a disconnect meanwhile waits and then finds
  // the new process: refuses with kAppClosingText once the application quits
  // or `generation` was retired, else runs `spawn` and keeps the process it
  // returns as the connection's.
  Result<void> spawn_child(std::uint64_t generation, FunctionRef<Result<ChildProcess>()> spawn);
  // Takes over the agent's standard input (agent_input.h).
  Result<void> open_input(Fd input) { return writer_.open(std::move(input)); }
  // An agent's input is open: from open_input until the disconnect.
  bool connected() { return writer_.is_open(); }
  // The agent's pid while a process is connected, reaped or not.
  std::optional<pid_t> child_pid();

  // --- the channel
  // One whole line, its line feed included, written at once or queued; never
  // waits for the pipe (agent_input.h). An agent cut off for not reading is
  // ended as one that stopped.
  Result<void> send(std::string line, LineNotWritten not_written = {}, LineSecrecy secrecy = LineSecrecy::plain);
  // Gives `message` (an object; its "id" is replaced) a new request id,
  // registers it (at most kMaxPendingRequests), sends it and returns at once.
  // `done` runs exactly once, on whichever thread settles the request: the
  // caller's own for a refusal or a failed send, the reader's for an answer,
  // the disconnecting one's otherwise.
  void request(json::Object message, ReplyCallback done);
  // The reader's side: settles the request of `id`; false when none has it.
  bool complete_request(std::uint64_t id, AgentReply outcome);
  // Requests awaiting their answer: how many, and whether `id` is one.
  std::size_t pending_count();
  bool is_pending(std::uint64_t id);

  // --- the end
  // Ends the current agent service, if any, and invalidates its generation:
  // closes its input, fails every pending request, SIGTERM to its process
  // group, SIGKILL to the agent itself, then reaps it. Any thread; never
  // fails. Returns the wait status of the agent it reaped.
  std::optional<int> disconnect();
  // Ends the agent service of `generation`, if it is still the current one,
  // as if it had stopped (child_process.h); its reader then disconnects it as
  // any agent that ends. Any thread; never waits for the agent.
  void stop_process(std::uint64_t generation);
  // Set when the application goes; never cleared.
  void set_quitting() { quitting_.store(true); }
  bool quitting() const { return quitting_.load(); }
  // Set once an agent has made the main window, whose page can start the
  // agent again; an agent that ends before fails the start. Never cleared.
  void set_main_window_made() { main_window_made_.store(true); }
  bool main_window_made() const { return main_window_made_.load(); }

  // --- what a launch leaves for others
  void set_frontend_root(std::filesystem::path root) { frontend_root_.set(std::move(root)); }
  std::filesystem::path frontend_root() { return frontend_root_.get(); }
  void set_profile_dir(std::filesystem::path dir) { profile_dir_.set(std::move(dir)); }
  std::filesystem::path profile_dir() { return profile_dir_.get(); }
  void set_boot(std::shared_ptr<BootRecord> record) { boot_.set(std::move(record)); }
  std::shared_ptr<BootRecord> boot() { return boot_.get(); }

 private:
  std::uint64_t take_request_id() { return next_request_id_.fetch_add(1) + 1; }
  void fail_pending_requests(std::string const& text);

  // Lock order: `launch_lock_` first; under it, at most one of the leaf locks
  // below (frontend_root_, profile_dir_, boot_, pending_, child_ and the
  // writer's own) at a time, then a PendingRequest's. The main thread never
  // takes `launch_lock_`. No lock is held while a write may wait for the
  // pipe: the writer's own thread does that (a sender writes only what the
  // pipe takes at once, under the writer's lock).
  std::mutex launch_lock_;                          // outermost; guards no data
  Guarded<std::filesystem::path> frontend_root_;    // folder the pinewell scheme serves
  Guarded<std::filesystem::path> profile_dir_;      // data directory of the last launch
  Guarded<std::shared_ptr<BootRecord>> boot_;       // null until a launch selected a release
  Guarded<std::map<std::uint64_t, std::shared_ptr<PendingRequest>>> pending_;
  // Held by a launch across the spawn (under launch_lock_, with nothing
  // locked inside it), so a disconnect meanwhile finds the new process.
  Guarded<std::optional<ChildProcess>> child_;
  AgentInput writer_;                                // agent's stdin; closed: none connected
  std::atomic<std::uint64_t> next_request_id_{0};    // last id handed out; the first is 1
  std::atomic<std::uint64_t> generation_{0};         // incarnation of the agent connection
  std::atomic<bool> quitting_{false};                // never cleared once set
  std::atomic<bool> main_window_made_{false};        // never cleared once set
};

}  // namespace mb
