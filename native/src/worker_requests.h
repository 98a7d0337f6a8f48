// The host requests that block (process metrics, file dialogs, message
// boxes). The reader runs each on the blocking pool; each answers itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "framework/app_handle.h"
#include "framework/dialogs.h"
#include "src/process_info.h"

namespace mb {

struct Bridge;

// {"memory": {"workingSetSize": KiB}, "pid": pid}
json::Value process_metrics_entry(pid_t pid, std::uint64_t resident_bytes);
// The list of entries, or with "summary" exactly true the summary object.
json::Value process_metrics_reply(json::Value const& args, std::vector<pid_t> const& pids,
                                  HostMemory const& memory);

struct FileDialogPlan {
  fw::FileDialogKind kind = fw::FileDialogKind::OpenFile;
  fw::FileDialogOptions options;
};

// What "dialog-open" / "dialog-save" ask of the dialog, from their args.
FileDialogPlan plan_file_dialog(std::string const& method, json::Value const& args);
// {"canceled", "filePath", "filePaths"}; paths made valid UTF-8.
json::Value file_dialog_reply(std::vector<std::filesystem::path> const& paths);

// "message" (default "Unknown error") and "title" (default "Marrowbay").
struct MessageBoxText {
  std::string title;
  std::string message;
};
MessageBoxText message_box_text(json::Value const& args);

// Thread bodies: each sends exactly one success reply under `id`.
void answer_process_metrics(std::shared_ptr<Bridge> bridge, std::uint64_t id, json::Value args);
void answer_file_dialog(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::uint64_t id, std::string method,
                        json::Value args);
void answer_message_box(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::uint64_t id, json::Value args);

}  // namespace mb
