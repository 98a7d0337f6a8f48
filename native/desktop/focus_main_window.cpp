/*
 * Brings the main window forward through a task on the main thread, ignoring failures of the
 * single steps.
 */
#include "desktop/focus_main_window.h"

#include "framework/app_handle.h"
#include "framework/dispatch.h"

namespace mb {

void focus_main_window(fw::AppHandle const& app, std::vector<std::string> /*argv*/, std::string /*cwd*/) {
  (void)fw::run_on_main([app] {
    // Looked up inside the task, because the window may close before the task runs.
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
}

}  // namespace mb
