// Which release of the engine this launch starts: the confirmed active
// release, the baseline, or a staged update on trial. Interrupted states of
// earlier launches are repaired first; nothing starts that was not verified
// just now; an update is tried only after a complete profile backup, and a
// backup that cannot be made defers the update instead of stopping the start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "updates/metadata_files.h"
#include "updates/release_verify.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace mb::updates {

struct BootSelection {
  std::string root;                        // release folder, or payload_root for the baseline
  std::string version;
  std::optional<std::string> trial_token;  // the boot id on a trial boot
  std::optional<std::string> agent;        // none: the launcher refuses to start
  bool trial = false;
  // The agent as it was verified, set with `agent`: the launcher starts this
  // copy, never the path.
  std::shared_ptr<AgentImage const> agent_image;
  bool operator==(BootSelection const&) const = default;
};

inline constexpr std::size_t kMaxBootIdBytes = 128;
inline constexpr char kBackupDeferredMessage[] =
    "The update could not prepare a safe backup. Your previous version has opened and your saved work is "
    "unchanged. ";

// Runs under the writer lock from start to end, backup and rollback included.
Result<BootSelection, UpdateError> select_boot_runtime(UpdateRuntime const& runtime, std::string const& boot_id);

Result<BootSelection, UpdateError> start_active_release(UpdateRuntime const& runtime,
                                                        std::optional<Pointer> const& active);
// The release folder was verified under the same lock just before.
Result<BootSelection, UpdateError> start_trial_release(UpdateRuntime const& runtime, TrialPointer const& trial,
                                                       std::string const& boot_id);
Result<BootSelection, UpdateError> select_release(UpdateRuntime const& runtime, Pointer const& pointer, bool trial,
                                                  std::optional<std::string> token);
// An agent executable's path and its verified image.
struct VerifiedAgent {
  std::string path;
  std::shared_ptr<AgentImage const> image;
};

// The baseline's verified agent executable, or none when it names none.
Result<std::optional<VerifiedAgent>, UpdateError> resolve_baseline_agent(UpdateRuntime const& runtime);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_now();

}  // namespace mb::updates
