// What a launch starts, worked out from what is on disk before any process
// exists: the installed runtime folder and its descriptor, the trust key, the
// release the update component selects and the user's data directory. No
// process, window, bus or thread: only files are read, and the update
// storage written as the boot selection does; the progress goes to the
// caller's status callback.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "agent/boot_record.h"
#include "agent/launch_status.h"

namespace mb {

inline constexpr char kEngineMissingText[] = "The verified native engine is missing from this installation.";

// Where a launch looks.
struct LaunchFolders {
  std::filesystem::path baseline_root;  // the installed runtime folder, canonical
  std::filesystem::path data_dir;       // the user's data directory, created
};

// The resources' "runtime" folder of `product` and this process's data
// directory (created when missing); traced "locate-runtime", "locate-profile".
Result<LaunchFolders> locate_launch_folders(std::string_view product);

struct BootPlan {
  std::filesystem::path baseline_root;  // as located: the bootstrap names it
  std::filesystem::path data_dir;       // as located: the agent's profile
  std::filesystem::path executable;     // this host's program, for the bootstrap
  // The agent file as it was verified, started instead of its path. Kept out
  // of the record: it is held only until the spawn, the record for the boot.
  std::shared_ptr<updates::AgentImage const> image;
  // The release to start (its folder, version and agent), the boot id, the
  // update runtime and the notice of a deferred update.
  std::shared_ptr<BootRecord> record;
};

// Verifies the installed runtime (descriptor, trust key), builds the update
// runtime over `folders`, lets the update component select the release (which
// repairs and writes the update storage) and reads the deferred-update notice.
// Traces each step from "verify-runtime" to "runtime-selected" and reports
// kStatusPreparing once verification begins. A selection without an agent is
// kEngineMissingText.
Result<BootPlan> plan_boot(LaunchFolders const& folders, LaunchStatus const& status);

}  // namespace mb
