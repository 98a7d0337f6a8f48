// The host requests that block (process metrics, file dialogs, message
// boxes). The host request table runs them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.h"
#include "framework/app_handle.h"
#include "framework/dialogs.h"
#include "agent/host_request.h"
#include "desktop/process_info.h"

namespace mb {

class Bridge;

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

// Blocking performers; a dialog answers an error only when it cannot be
// opened for want of descriptors (fw::show_file_dialog).
HostReply answer_process_metrics(HostCall const& call);
HostReply answer_file_dialog(HostCall const& call);  // "dialog-open" and "dialog-save"
HostReply answer_message_box(HostCall const& call);  // "error-dialog"

}  // namespace mb
