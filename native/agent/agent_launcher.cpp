#include "agent/agent_launcher.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "context/app_context.h"
#include "core/files.h"
#include "core/secret_traces.h"
#include "core/unicode.h"
#include "core/utf8_error.h"
#include "core/uuid.h"
#include "framework/async_runtime.h"
#include "framework/dialogs.h"
#include "localization/translation.h"
#include "agent/agent_environment.h"
#include "agent/agent_lifecycle.h"
#include "agent/agent_process.h"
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
#include "updates/runtime_descriptor.h"
#include "updates/trial.h"

namespace mb {
namespace {

namespace fs = std::filesystem;
using LaunchResult = Result<void>;

std::string display(fs::path const& path) { return utf8_lossy(path.native()); }

std::string error_text(std::error_code const& error) { return OsError{error.value()}.text(); }

LaunchResult fail(std::string text) { return unexpected(Error{std::move(text)}); }
LaunchResult fail(Error error) { return unexpected(std::move(error)); }

// Shown by the main thread; the caller does not wait for the user. A box that
// cannot be shown still leaves its text on standard error.
void show_message_later(std::string title, std::string message) {
  auto shown = fw::spawn_blocking([title, message] { fw::show_message_dialog(title, message); });
  if (shown) return;
  std::fprintf(stderr, "Could not show the message box: %s\n%s: %s\n", shown.error().text().c_str(), title.c_str(),
               message.c_str());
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

Result<std::string> read_trust_key(fs::path const& file) {
  auto opened = open_file(file.native(), O_RDONLY);
  if (!opened) return unexpected(Error{opened.error().text()});
  auto text = read_whole(opened->get());
  if (!text) return unexpected(Error{text.error().text()});
  if (!is_valid_utf8(*text)) return unexpected(Error{"stream did not contain valid UTF-8"});
  return std::move(*text);
}

LaunchResult launch_locked(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                          LaunchStatus const& status) {
  if (bridge->connected()) return fail(kAlreadyConnectedText);
  std::uint64_t const generation = bridge->advance_generation();

  auto const resources = context::current_resource_dir(app.context().config.identity.product_name);
  fs::path const runtime_folder = resources.value_or(fs::path()) / "runtime";
  write_startup_trace("locate-runtime");
  std::error_code error;
  fs::path const baseline_root = fs::canonical(runtime_folder, error);
  if (error) return fail("Locate runtime resources at " + display(runtime_folder) + ": " + error_text(error));

  write_startup_trace("locate-profile");
  fs::path const data_dir = resolve_data_dir();
  fs::create_directories(data_dir, error);
  if (error) return fail("Create app data directory at " + display(data_dir) + ": " + error_text(error));
  bridge->set_profile_dir(data_dir);

  fs::path const executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error_text(error));

  write_startup_trace("verify-runtime");
  if (status) status(kStatusPreparing.title, kStatusPreparing.detail);
  fs::path const installed = fs::canonical(baseline_root, error);
  if (error) return fail("Locate installed runtime at " + display(baseline_root) + ": " + error_text(error));

  write_startup_trace("read-runtime-inventory");
  auto descriptor = updates::read_runtime_descriptor((installed / "native-runtime.json").native());
  if (!descriptor) return fail("Read installed runtime inventory: " + descriptor.error().text());

  write_startup_trace("read-runtime-trust");
  auto trust_text = read_trust_key(installed / "payload/trust/update-public.pem");
  if (!trust_text) return fail("Read installed runtime trust key: " + trust_text.error().text());

  write_startup_trace("construct-update-runtime");
  auto key = updates::parse_update_key(*trust_text);
  if (!key) return fail(key.error().text());
  if (auto checked = updates::check_runtime_descriptor(*descriptor); !checked) return fail(checked.error().text());
  // Links above the data directory (a linked home, a managed ~/.local/share)
  // are the user's: resolved once here, the no-link rules hold from the data
  // directory down. Should its parent have vanished, the check reports the path as named.
  auto resolved_dir = with_canonical_ancestors(data_dir);
  fs::path const checked_dir = resolved_dir ? *resolved_dir : data_dir;
  auto real_data_dir = updates::ensure_real_directory(checked_dir.native(), true);
  if (!real_data_dir) return fail(real_data_dir.error().text());
  auto payload_root = updates::ensure_real_directory((installed / "payload").native(), false);
  if (!payload_root) return fail(payload_root.error().text());
  auto runtime = std::make_shared<updates::UpdateRuntime>();
  runtime->data_dir = std::move(*real_data_dir);
  runtime->storage_root = updates::update_storage_root(runtime->data_dir, *descriptor);
  runtime->payload_root = std::move(*payload_root);
  runtime->descriptor = std::move(*descriptor);
  runtime->update_key = *key;

  write_startup_trace("select-runtime");
  auto boot_id = new_uuid_v4();
  if (!boot_id) return fail(boot_id.error().text());
  auto selection = updates::select_boot_runtime(*runtime, *boot_id);
  if (!selection) return fail("Select verified native runtime: " + selection.error().text());

  write_startup_trace("runtime-selected");
  if (!selection->agent || !selection->agent_image) return fail(kEngineMissingText);
  // Held only until the spawn: the record outlives it.
  std::shared_ptr<updates::AgentImage const> const image = std::move(selection->agent_image);
  auto record = std::make_shared<BootRecord>();
  if (auto notice = updates::read_deferred_update(*runtime); notice && *notice) record->deferred_notice = **notice;
  record->selection = std::move(*selection);
  record->boot_id = std::move(*boot_id);
  record->update_runtime = runtime;
  bridge->set_frontend_root(fs::path(record->selection.root) / "frontend");
  bridge->set_boot(record);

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
  // Refused once the application quits or a disconnect retired this launch.
  auto child = bridge->spawn_child(generation, [&]() -> Result<ChildProcess> {
    auto spawned = spawn_agent(*image, program, folder, agent_environment_block(environ, data_dir.native()));
    if (!spawned) return unexpected(Error{spawn_error_text(program, folder, spawned.error())});
    input = std::move(spawned->input);
    output = std::move(spawned->output);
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
    // A half-made connection is cleared here, so a later restart can start afresh.
    output.reset();
    disconnect_agent(*bridge);
    return fail(std::move(sent).error());
  }
  if (auto started = start_agent_threads(app, bridge, generation, std::move(record), std::move(output));
      !started) {
    disconnect_agent(*bridge);
    return started;
  }
  return {};
}

}  // namespace

// An agent without all three threads is not served: the first that cannot
// start fails the launch, and the disconnect that follows retires the others.
LaunchResult start_agent_threads(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                 std::uint64_t generation, std::shared_ptr<BootRecord> record, Fd output) {
  if (auto started = start_detached(engine_start_watchdog, app, bridge, generation, std::move(record)); !started)
    return started;
  if (auto started = start_detached(agent_reader_thread, app, bridge, std::move(output), generation); !started)
    return started;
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
  std::fprintf(stderr, "Could not start Marrowbay: %s\n", launched.error().text().c_str());
  std::fflush(stderr);
  bridge->set_quitting();
  TranslationTable const table = load_ui_locale(app);
  show_message_later(translate(table, kStartupFailedTitle), translate(table, launched.error().text()));
}

LaunchResult restart_service_task(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                  LaunchStatus const& status) {
  if (bridge->connected()) return unexpected(Error{kStillConnectedText});
  // Clears what a previous agent left: a process still running, waiters still pending.
  disconnect_agent(*bridge);
  return launch_agent_service(app, bridge, status);
}

}  // namespace mb
