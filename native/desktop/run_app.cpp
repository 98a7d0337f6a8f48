#include "desktop/run_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "context/app_context.h"
#include "core/open_file_limit.h"
#include "core/os_error.h"
#include "framework/address_space.h"
#include "framework/clipboard.h"
#include "framework/dialogs.h"
#include "framework/opener.h"
#include "framework/start_tasks.h"
#include "framework/task_reserve.h"
#include "single-instance/single_instance.h"
#include "agent/agent_launcher.h"
#include "agent/agent_lifecycle.h"
#include "agent/bridge.h"
#include "agent/startup_trace.h"
#include "desktop/focus_main_window.h"
#include "desktop/frontend_scheme.h"
#include "desktop/host_dispatcher.h"
#include "desktop/image_scheme.h"
#include "desktop/page_commands.h"
#include "desktop/startup_window.h"
#include "profile/data_dir.h"
#include "profile/isolated_profile.h"

namespace mb {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The agent's tasks: 2 for the sample agent and the test agents (a script
// and its reader thread), with room for more.
constexpr std::size_t kAgentTasks = 8;

// What a start takes of the user's process limit before its main window is
// made, and what that window then needs free: the toolkit, the startup
// window, the agent, and the main window with the windows' reserve after it.
// The reserve's own figures, so that a start let through has its main window.
constexpr std::size_t kStartTasks = fw::tasks_to_make_windows(2) + kAgentTasks;

struct ContextJob {
  std::optional<context::AppContext> context;
  bool panicked = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // The thread's boundary: an escaping failure becomes the panic report.
  try {
    job->context.emplace(context::build_app_context(context::embedded_startup_assets()));
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

[[noreturn]] void abort_with(char const* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::_Exit(101);
}

context::AppContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int created = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) abort_with("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  if (int joined = pthread_join(thread, nullptr); joined != 0) abort_with(OsError{joined}.text().c_str());
  if (job.panicked || !job.context) abort_with("the generated application context panicked during its creation");
  return std::move(*job.context);
}

// The first launch reports its progress on the startup window.
void start_backend(fw::AppHandle app, std::shared_ptr<Bridge> bridge) {
  LaunchStatus status = startup_status_reporter(app);
  backend_start_thread(std::move(app), std::move(bridge), std::move(status));
}

}  // namespace

int run_app(std::vector<std::string> const& args) {
  // Before any thread: every window holds descriptors, and the desktop's
  // usual soft limit would end the host at a few dozen windows.
  raise_open_file_limit();
  // A relative PINEWELL_DATA_DIR is fixed against the start directory once.
  capture_data_dir_env();
  std::span<std::string const> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  if (auto selected = select_isolated_profile(rest); !selected) {
    std::fprintf(stderr, "Marrowbay isolated launch refused: %s\n", selected.error().text().c_str());
    return 1;
  }
  write_startup_trace("host-enter");
  // Before any thread: under too low a limit the startup or the main window
  // is refused, or the toolkit aborts, and the start waits with no word.
  if (auto room = fw::check_process_limit(kStartTasks); !room) {
    report_failed_start_before_app(context::current_resource_dir(context::kProductName), room.error().text());
    return 1;
  }
  auto bridge = std::make_shared<Bridge>();

  context::AppContext app_context = build_context_on_thread();
  // Before the web engine is loaded: under too low a limit it aborts the
  // host as it starts, or its pages crash, with no word.
  if (auto room = fw::check_address_space_limit(); !room) {
    report_failed_start_before_app(context::current_resource_dir(app_context.config.identity.product_name),
                                   room.error().text());
    return 1;
  }
  if (auto profile = isolated_profile()) {
    app_context.config.identity.identifier = qualification_identifier(app_context.config.identity.identifier, *profile);
  }

  fw::Builder builder;
  builder.plugin(single_instance::make_plugin(focus_main_window));
  builder.manage(bridge);
  builder.plugin(fw::dialog_plugin());
  builder.plugin(fw::clipboard_plugin());
  builder.plugin(fw::opener_plugin());
  builder.register_asynchronous_uri_scheme(
      "pinewell", [bridge](fw::AppHandle const&, fw::SchemeRequest request, fw::SchemeResponder responder) {
        serve_frontend_file(bridge, request, responder);
      });
  builder.register_asynchronous_uri_scheme(kImageScheme, image_scheme_handler);
  builder.invoke_handler(invoke_handler);
  builder.setup([bridge](fw::AppHandle const& app) {
    install_host_request_handlers(app);
    return setup_startup_window(app, bridge, start_backend);
  });

  auto app = builder.build(std::move(app_context));
  if (!app) {
    std::fprintf(stderr, "Could not start Marrowbay: %s\n", app.error().text().c_str());
    return 1;
  }
  std::move(*app).run(
      [bridge](fw::AppHandle const& handle, fw::RunEvent& event) { on_run_event(handle, event, bridge); });
}

}  // namespace mb
