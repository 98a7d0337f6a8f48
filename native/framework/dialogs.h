// Native dialogs for native code. The calls block the calling thread until
// the user answers, and must not be made on the main thread: the dialog runs
// there. No parent window is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace mb::fw {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, as written
};

struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;
  std::vector<FileFilter> filters;
};

enum class FileDialogKind { OpenFile, OpenFiles, OpenFolder, Save };

// The chosen local paths, in the dialog's order; empty when cancelled (or the
// event loop has ended). Fails at once, "failed to open dialog: Too many open
// files", when the dialog would leave fewer descriptors free than the
// reserve (descriptor_reserve.h).
Result<std::vector<std::filesystem::path>> show_file_dialog(FileDialogKind kind, FileDialogOptions const& options);

// A message box with an OK button; returns when it is closed. The box takes
// no grab: the application's other windows keep working while it is open.
// Fails at once as the file dialog does.
Result<void> show_message_dialog(std::string const& title, std::string const& message);

// The same box before any application is built, for a start that cannot go
// on: the calling (main) thread runs it until it is closed.
Result<void> show_message_box_before_start(std::string const& title, std::string const& message);

}  // namespace mb::fw

#include <memory>
namespace mb::fw {
class Plugin;
// The plugin "dialog": its page interface (refused by the capability list,
// which grants pages no dialog command) and the native calls above.
std::unique_ptr<Plugin> dialog_plugin();
}  // namespace mb::fw
