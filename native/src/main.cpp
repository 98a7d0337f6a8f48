#include <signal.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent_launcher.h"
#include "src/agent_lifecycle.h"
#include "src/host_dispatcher.h"
#include "src/image_scheme.h"
#include "src/images/image_worker.h"
#include "src/page_commands.h"
#include "src/run_app.h"
#include "src/secrets/legacy_key.h"
#include "src/startup_window.h"

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Only the first argument selects a helper mode, compared byte for byte.
  std::string_view const first = argc > 1 ? argv[1] : "";
  if (first == "--image-operation") return mb::images::run_image_worker();
  if (first == "--legacy-key") return mb::read_legacy_key();
  if (first == "--file-icon") return mb::images::run_file_icon_mode();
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
