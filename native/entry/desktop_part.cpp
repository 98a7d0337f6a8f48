// The desktop part's entry: the desktop application with the host's parts
// plugged into its run sequence.
#include <memory>
#include <string>
#include <vector>

#include "entry/embedded_part.h"
#include "src/agent/agent_launcher.h"
#include "src/agent/agent_lifecycle.h"
#include "src/host_dispatcher.h"
#include "src/image_scheme.h"
#include "src/page_commands.h"
#include "src/run_app.h"
#include "src/startup_window.h"

extern "C" int marrowbay_part_main(int argc, char** argv) {
  mb::RunHooks hooks;
  hooks.image_scheme = mb::image_scheme_handler;
  hooks.invoke_handler = mb::invoke_handler;
  hooks.setup = [](mb::fw::AppHandle const& app, std::shared_ptr<mb::Bridge> const& bridge) {
    mb::install_host_request_handlers(app);
    return mb::setup_startup_window(app, bridge, mb::backend_start_thread);
  };
  hooks.on_run_event = mb::on_run_event;
  return mb::run_app(std::vector<std::string>(argv, argv + argc), std::move(hooks));
}
