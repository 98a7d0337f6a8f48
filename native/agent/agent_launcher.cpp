#include "agent/agent_launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "context/app_context.h"
#include "core/os_error.h"
#include "core/secret_traces.h"
#include "framework/async_runtime.h"
#include "framework/dialogs.h"
#include "framework/events.h"
#include "localization/translation.h"
#include "agent/agent_environment.h"
#include "agent/agent_lifecycle.h"
#include "agent/agent_process.h"
#include "agent/boot_plan.h"
#include "agent/boot_record.h"
#include "agent/bootstrap_message.h"
#include "agent/bridge.h"
#include "agent/channel_reader.h"
#include "agent/channel_writer.h"
#include "agent/display_layout.h"
#include "agent/screen_poll.h"
#include "agent/startup_trace.h"
#include "profile/data_dir.h"
#include "profile/ui_locale.h"

namespace mb {
namespace {

namespace fs = std::filesystem;
using LaunchResult = Result<void>;

// How long a launch whose bootstrap found the agent's input closed waits
// for the agent's end, the likelier reason.
constexpr std::chrono::milliseconds kEndAfterBrokenInput{1000};

LaunchResult fail(std::string text) { return unexpected(Error{std::move(text)}); }
LaunchResult fail(Error error) { return unexpected(std::move(error)); }

// Shown by the main thread; the caller does not wait for the user. A box that
// cannot be shown still leaves its text on standard error.
void say_unshown_message(Error const& why, std::string const& title, std::string const& message) {
  std::fprintf(stderr, "Could not show the message box: %s\n%s: %s\n", why.text().c_str(), title.c_str(),
               message.c_str());
  std::fflush(stderr);
}

void show_message_later(std::string title, std::string message) {
  auto shown = fw::spawn_blocking([title, message] {
    if (auto box = fw::show_message_dialog(title, message); !box) say_unshown_message(box.error(), title, message);
  });
  if (!shown) say_unshown_message(shown.error(), title, message);
}

void say_failed_start(std::string const& text) {
  std::fprintf(stderr, "Could not start Marrowbay: %s\n", text.c_str());
  std::fflush(stderr);
}

// A detached thread; one that cannot start is an error, as in agent_input.cpp.
template <class... Args>
LaunchResult start_detached(Args&&... args) {
  try {
    std::thread(std::forward<Args>(args)...).detach();
  } catch (std::exception const& error) {
    return fail(std::string("failed to spawn thread: ") + error.what());
  }
  return {};
}

// Reads the vault key and the display layout, spawns the planned agent, sends
// it the bootstrap and starts the connection's threads. A connection left
// half made is cleared, so a later restart can start afresh.
LaunchResult connect_agent(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, std::uint64_t generation,
                           BootPlan plan, LaunchStatus const& status) {
  fs::path const& baseline_root = plan.baseline_root;
  fs::path const& data_dir = plan.data_dir;
  fs::path const& executable = plan.executable;
  // Held only until the spawn: the record outlives it.
  std::shared_ptr<updates::AgentImage const> const image = std::move(plan.image);
  std::shared_ptr<BootRecord> record = std::move(plan.record);

  write_startup_trace("read-vault-key");
  // Wiped on every way out of the launch.
  std::optional<SecretText> vault_key = read_vault_key();

  write_startup_trace("read-display-layout");
  auto monitors = read_display_layout(app);
  if (!monitors) return fail(monitors.error());

  write_startup_trace("spawn-agent");
  if (status) status(kStatusStarting.title, kStatusStarting.detail);
  std::string const& program = *record->selection.agent;
  std::string const& folder = record->selection.root;
  Fd input, output;  // the agent's standard input and output, once it runs
  Fd process;        // the reader's own handle of the agent's process
  // Refused once the application quits or a disconnect retired this launch.
  auto child = bridge->spawn_child(generation, [&]() -> Result<ChildProcess> {
    auto spawned = spawn_agent(*image, program, folder, agent_environment_block(environ, data_dir.native()));
    if (!spawned) return unexpected(Error{spawn_error_text(program, folder, spawned.error())});
    input = std::move(spawned->input);
    output = std::move(spawned->output);
    if (spawned->child.pidfd) process.reset(::fcntl(spawned->child.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    return std::move(spawned->child);
  });
  if (!child) return fail(std::move(child).error());

  write_startup_trace("agent-spawned");
  if (record->deferred_notice) {
    TranslationTable const table = load_ui_locale(app);
    show_message_later(translate(table, kUpdateDeferredTitle), translate(table, *record->deferred_notice));
  }

  auto opened = bridge->open_input(std::move(input));
  if (!opened) {
    disconnect_agent(*bridge);
    return fail(std::move(opened).error());
  }
  // A disconnect between the spawn and the open found no input to close.
  if (!bridge->is_current(generation)) {
    disconnect_agent(*bridge);
    return fail(kAppClosingText);
  }

  BootstrapInputs inputs;
  inputs.root = folder;
  inputs.profile = data_dir.native();
  inputs.executable = executable.native();
  inputs.baseline_root = baseline_root.native();
  inputs.version = record->selection.version;
  inputs.host_pid = static_cast<std::uint64_t>(::getpid());
  inputs.master_key = std::move(vault_key);
  inputs.monitors = std::move(*monitors);
  inputs.environment = collect_agent_environment();
  json::Value bootstrap = build_bootstrap_message(std::move(inputs));
  auto sent = send_secret_app_message(*bridge, bootstrap);
  wipe_master_key(bootstrap);
  if (!sent) {
    // An agent that ends at once breaks its input: its end is the reason.
    bool const ended = process && ends_within(process.get(), kEndAfterBrokenInput);
    // A half-made connection is cleared here, so a later restart can start afresh.
    output.reset();
    std::optional<int> const wait_status = disconnect_agent(*bridge);
    return fail(ended ? Error{agent_end_text(wait_status)} : std::move(sent).error());
  }
  if (auto started =
          start_agent_threads(app, bridge, generation, std::move(record), std::move(output), std::move(process));
      !started) {
    disconnect_agent(*bridge);
    return started;
  }
  return {};
}

LaunchResult launch_locked(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                          LaunchStatus const& status) {
  if (bridge->connected()) return fail(kAlreadyConnectedText);
  std::uint64_t const generation = bridge->advance_generation();

  auto folders = locate_launch_folders(app.context().config.identity.product_name);
  if (!folders) return fail(std::move(folders).error());
  fs::path const& data_dir = folders->data_dir;
  bridge->set_profile_dir(data_dir);

  auto plan = plan_boot(*folders, status);
  if (!plan) return fail(std::move(plan).error());
  std::shared_ptr<BootRecord> const& record = plan->record;
  bridge->set_frontend_root(fs::path(record->selection.root) / "frontend");
  bridge->set_boot(record);

  return connect_agent(app, bridge, generation, std::move(*plan), status);
}

}  // namespace

// An agent without all its threads is not served: the first that cannot
// start fails the launch, and the disconnect that follows retires the others.
LaunchResult start_agent_threads(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                 std::uint64_t generation, std::shared_ptr<BootRecord> record, Fd output,
                                 Fd agent) {
  if (auto started = start_detached(engine_start_watchdog, app, bridge, generation, std::move(record)); !started)
    return started;
  // The watcher's own handle of the agent's process: the reader closes its own when it ends.
  Fd watched;
  if (agent) watched.reset(::fcntl(agent.get(), F_DUPFD_CLOEXEC, 0));
  if (agent && !watched) return fail(Error{last_os_error()});
  // Before its first event: what earlier agents left waiting for the pages
  // goes, so this agent's events wait behind none of it.
  fw::begin_event_source(app, generation);
  if (auto started = start_detached(agent_reader_thread, app, bridge, std::move(output), std::move(agent), generation);
      !started)
    return started;
  if (watched) {
    if (auto started = start_detached(agent_end_watch_thread, app, std::move(watched), generation); !started)
      return started;
  }
  return start_detached(screen_poll_thread, app, bridge, std::make_shared<ScreenPollState>(), generation);
}

LaunchResult launch_agent_service(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                  LaunchStatus const& status) {
  write_startup_trace("backend-enter");
  auto const launch = bridge->hold_launch();
  auto launched = launch_locked(app, bridge, status);
  // Whether or not the vault key was sent, the launch's calls below this
  // frame have returned: what they left of it goes.
  wipe_secret_traces();
  return launched;
}

void backend_start_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge, LaunchStatus status) {
  auto launched = launch_agent_service(app, bridge, status);
  if (launched || bridge->quitting()) return;
  write_startup_trace("backend-start-failed");
  disconnect_agent(*bridge);
  report_failed_start(app, *bridge, launched.error().text());
}

void report_failed_start(fw::AppHandle const& app, Bridge& bridge, std::string const& text) {
  say_failed_start(text);
  bridge.set_quitting();
  TranslationTable const table = load_ui_locale(app);
  show_message_later(translate(table, kStartupFailedTitle), translate(table, text));
}

void report_failed_start_before_app(std::optional<fs::path> const& resource_dir, std::string const& text) {
  say_failed_start(text);
  TranslationTable const table = load_ui_locale(resource_dir, resolve_data_dir());
  std::string const title = translate(table, kStartupFailedTitle);
  std::string const message = translate(table, text);
  if (auto box = fw::show_message_box_before_start(title, message); !box) say_unshown_message(box.error(), title, message);
}

LaunchResult restart_service_task(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                  LaunchStatus const& status) {
  if (bridge->connected()) return unexpected(Error{kStillConnectedText});
  // Clears what a previous agent left: a process still running, waiters still pending.
  disconnect_agent(*bridge);
  auto launched = launch_agent_service(app, bridge, status);
  // The page gets the text too, but may not show it.
  if (!launched && !bridge->quitting()) say_failed_start(launched.error().text());
  return launched;
}

}  // namespace mb
