// The desktop part's entry: the desktop application with the host's parts
// plugged into its run sequence.
#include <memory>
#include <string>
#include <vector>

#include "entry/embedded_part.h"
#include "agent/agent_launcher.h"
#include "agent/agent_lifecycle.h"
#include "desktop/host_dispatcher.h"
#include "desktop/image_scheme.h"
#include "desktop/page_commands.h"
#include "desktop/run_app.h"
#include "desktop/startup_window.h"

namespace {

// The first launch reports its progress on the startup window.
void start_backend(mb::fw::AppHandle app, std::shared_ptr<mb::Bridge> bridge) {
  mb::LaunchStatus status = mb::startup_status_reporter(app);
  mb::backend_start_thread(std::move(app), std::move(bridge), std::move(status));
}

}  // namespace

extern "C" int marrowbay_part_main(int argc, char** argv) {
  mb::RunHooks hooks;
  hooks.image_scheme = mb::image_scheme_handler;
  hooks.invoke_handler = mb::invoke_handler;
  hooks.setup = [](mb::fw::AppHandle const& app, std::shared_ptr<mb::Bridge> const& bridge) {
    mb::install_host_request_handlers(app);
    return mb::setup_startup_window(app, bridge, start_backend);
  };
  hooks.on_run_event = mb::on_run_event;
  return mb::run_app(std::vector<std::string>(argv, argv + argc), std::move(hooks));
}
