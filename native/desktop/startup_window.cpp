/*
 * Opens the startup window and starts the backend behind it. setup_startup_window builds a boot
 * script from the saved appearance and locale, hands it to the window as an init script, then runs
 * the backend on a detached thread. Later progress takes another path: the reporter's calls go
 * through emit_startup_status, which sends translated events to the window's label. Closing the
 * window marks the Bridge as quitting and asks the application to exit.
 */
#include "desktop/startup_window.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "context/app_context.h"
#include "core/json/json_writer.h"
#include "framework/app_config.h"
#include "framework/events.h"
#include "agent/bridge.h"
#include "desktop/boot_appearance.h"
#include "profile/data_dir.h"
#include "profile/isolated_profile.h"
#include "profile/ui_locale.h"

namespace mb {

json::Value build_boot_locale(std::string const& tag, TranslationTable const& table) {
  json::Object strings;
  // Each translation is stored under its own source text, so rewording an entry of kStartupTexts
  // also changes the key the page receives.
  for (auto source : kStartupTexts) strings.set(std::string(source), translate(table, source));
  return json::Object{{"locale", tag}, {"strings", std::move(strings)}};
}

// Both values go in as compact JSON, which JavaScript reads as an expression, so no quotes or
// parsing call are added around them.
std::string build_boot_script(json::Value const& appearance, json::Value const& boot_locale) {
  std::string script = "window.__PINEWELL_BOOT_APPEARANCE__=";
  json::append_compact(appearance, script);
  script += ";window.__MARROW_BOOT_LOCALE__=";
  json::append_compact(boot_locale, script);
  script += ';';
  return script;
}

std::string startup_boot_script(std::filesystem::path const& data_dir,
                                std::optional<std::filesystem::path> const& resource_dir) {
  json::Value appearance = appearance_to_json_value(read_boot_appearance(data_dir));
  std::string const tag = resolve_ui_locale(data_dir);
  // The catalogue is dropped as soon as the seven texts are taken from it.
  json::Value boot_locale = build_boot_locale(tag, load_ui_locale(resource_dir, data_dir));
  return build_boot_script(appearance, boot_locale);
}

std::string startup_status_payload(TranslationTable const& table, std::string_view title, std::string_view detail) {
  return json::to_compact(json::Object{{"title", translate(table, title)}, {"detail", translate(table, detail)}});
}

fw::WindowOptions startup_window_options(std::string boot_script) {
  fw::WindowOptions options;
  options.label = kStartupLabel;
  options.url = std::string(fw::kAppOrigin) + "index.html";
  options.title = window_title("Marrowbay");
  options.width = 460;
  options.height = 360;
  options.center = true;
  options.resizable = false;
  options.decorations = false;
  options.background = fw::Rgba{12, 12, 14, 255};
  options.init_scripts.push_back(std::move(boot_script));
  // An isolated profile gives this window a web data folder of its own inside the profile; without
  // one, both options keep their defaults.
  if (auto profile = isolated_profile()) {
    options.data_directory = *profile / "webview/startup";
    options.incognito = true;
  }
  return options;
}

Result<void> setup_startup_window(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                  BackendStart const& backend) {
  std::string script = startup_boot_script(resolve_data_dir(), context::current_resource_dir(
                                                                    app.context().config.identity.product_name));
  // A window that cannot be built is no reason to stop: the engine starts anyway.
  if (auto window = app.create_window(startup_window_options(std::move(script)))) {
    // The handler holds copies of the handle and the shared pointer, so the Bridge lives at least
    // as long as the handler.
    window->on_window_event([app, bridge](fw::WindowEvent const& event) { on_startup_window_event(app, *bridge, event); });
  }
  // An empty backend starts nothing, and the window opens alone.
  if (backend) {
    // The thread constructor copies its arguments, so the detached thread does not lean on this
    // call's references. It throws system_error when no thread can be started; the launch would
    // then never run, so the process aborts.
    try {
      std::thread(backend, app, bridge).detach();
    } catch (std::system_error const&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
  return {};
}

void on_startup_window_event(fw::AppHandle const& app, Bridge& bridge, fw::WindowEvent const& event) {
  if (event.kind != fw::WindowEventKind::CloseRequested) return;
  // Set before the exit request so the run-event callback lets it through.
  bridge.set_quitting();
  app.exit(0);
}

void emit_startup_status(fw::AppHandle const& app, std::string_view title, std::string_view detail) {
  // The catalogue is loaded for each report rather than kept from the boot script, so a status
  // follows the current language.
  std::string payload = startup_status_payload(load_ui_locale(app), title, detail);
  (void)fw::emit_to(app, kStartupLabel, kStartupStatusEvent, std::move(payload));
}

LaunchStatus startup_status_reporter(fw::AppHandle app) {
  // The function owns its handle, so it stays usable after the reporter's maker has returned. The
  // two texts are only views and are used within the call.
  return [app = std::move(app)](std::string_view title, std::string_view detail) {
    emit_startup_status(app, title, detail);
  };
}

}  // namespace mb
