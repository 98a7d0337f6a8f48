// What the launcher keeps about the boot of one launched agent service,
// shared by the Bridge and that launch's watchdog.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "updates/boot_selection.h"
#include "updates/update_runtime.h"

namespace mb {

struct BootRecord {
  updates::BootSelection selection;
  std::string boot_id;  // UUID v4 text; the trial token on a trial boot
  std::optional<std::string> deferred_notice;
  std::shared_ptr<updates::UpdateRuntime const> update_runtime;
  std::atomic<bool> confirmed{false};  // set by "update-ready"; never cleared
};

}  // namespace mb
