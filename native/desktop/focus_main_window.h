// The single-instance callback: a second launch brings the main window forward.
#pragma once

#include <string>
#include <vector>

namespace mb::fw {
class AppHandle;
}

namespace mb {

// Any thread. Posts unminimize, show and focus of the window "main" to the
// main thread and returns at once; does nothing while no main window exists.
// The forwarded arguments and directory are ignored.
void focus_main_window(fw::AppHandle const& app, std::vector<std::string> argv, std::string cwd);

}  // namespace mb
