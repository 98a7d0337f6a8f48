/*
 * Creates the application's windows, carries out operations on them and reports their events back
 * to the agent service. A create request runs through window_boot_script and app_window_options
 * into a hidden window, which stays hidden until a later "show" operation. From then on its close,
 * move and resize events leave through forward_window_event. No window handle is kept between
 * calls: the code finds a window again by its label, so one destroyed in the meantime gives an
 * error or a dropped event, not a stale handle.
 */
#include "desktop/app_windows.h"

#include <utility>

#include "core/json/json_writer.h"
#include "framework/window_limits.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "agent/host_args.h"
#include "agent/window_geometry.h"
#include "desktop/boot_appearance.h"
#include "profile/data_dir.h"
#include "profile/isolated_profile.h"
#include "desktop/startup_window.h"
#include "desktop/trusted_origin.h"

namespace mb {
namespace {

constexpr double kDefaultWidth = 1440, kDefaultHeight = 940;
constexpr double kMinWidth = 920, kMinHeight = 680;
constexpr double kDefaultBoundsWidth = 360, kDefaultBoundsHeight = 560;

// Success of a void call has no value to send, so it becomes JSON true; an error passes through
// unchanged.
HostReply done(Result<void> const& result) {
  if (!result) return unexpected(result.error());
  return json::Value(true);
}

// The order matters: the startup window goes only after the main window is really shown, so a
// failed show leaves something on screen. Showing a pet window does not touch the startup window.
HostReply show(fw::AppHandle const& app, fw::Window const& window) {
  if (auto shown = window.show(); !shown) return unexpected(shown.error());
  // The main window replaces the startup window.
  if (window.label() == kMainLabel) {
    // On a second "show" the startup window is already gone and the lookup finds nothing. A failed
    // destroy is ignored because the main window is visible by now.
    if (auto startup = app.get_window(kStartupLabel)) (void)startup->destroy();
  }
  return json::Value(true);
}

HostReply move_and_resize(fw::Window const& window, json::Value const& args) {
  // Stands in for a "bounds" that is missing or not an object, so the reads below find no members
  // and use their defaults. It must outlive the pointer, hence its place at the top.
  json::Value const none;
  json::Value const* bounds = arg_member(args, "bounds");
  // Members fall back one by one: {"x":10,"width":400} gives x 10, y 0, width 400 and height 560.
  if (!bounds || !bounds->as_object()) bounds = &none;
  double const x = number_arg(*bounds, "x").value_or(0);
  double const y = number_arg(*bounds, "y").value_or(0);
  double const width = number_arg(*bounds, "width").value_or(kDefaultBoundsWidth);
  double const height = number_arg(*bounds, "height").value_or(kDefaultBoundsHeight);
  // All four before the move: a refused size must not leave the window moved.
  MB_TRY(fw::check_window_position("x", x));
  MB_TRY(fw::check_window_position("y", y));
  MB_TRY(fw::check_window_size("width", width));
  MB_TRY(fw::check_window_size("height", height));
  if (auto moved = window.set_position(x, y); !moved) return unexpected(moved.error());
  return done(window.set_size(width, height));
}

}  // namespace

// The label and platform are escaped and the appearance is written as JSON, so quotes inside them
// cannot end a literal early. Each assignment ends in a semicolon, so the three run in order as
// one script.
std::string window_boot_script(std::string const& label, json::Value const& appearance) {
  std::string script = "window.__PINEWELL_PLATFORM__=";
  json::append_escaped("linux", script);
  script += ";window.__PINEWELL_WINDOW__=";
  json::append_escaped(label, script);
  script += ";window.__PINEWELL_BOOT_APPEARANCE__=";
  json::append_compact(appearance, script);
  script += ";";
  return script;
}

// Only fills in a description and creates nothing. From args it takes width, height, x and y; the
// rest follows from the kind of label and the isolated profile.
fw::WindowOptions app_window_options(std::string const& label, json::Value const& args, std::string boot_script,
                                     std::optional<std::filesystem::path> const& isolated) {
  bool const pet = is_pet_label(label);
  fw::WindowOptions o;
  o.label = label;
  o.url = pet ? kPetPage : kMainPage;
  o.title = window_title(kAppTitle);
  o.width = number_arg(args, "width").value_or(kDefaultWidth);
  o.height = number_arg(args, "height").value_or(kDefaultHeight);
  o.visible = false;
  o.prefer_dark = true;
  o.init_scripts.push_back(std::move(boot_script));
  // Navigation is held to the same origin test that page_commands.cpp applies to callers, so a
  // page cannot lead its window to an address whose commands would be refused.
  o.navigation_filter = [](std::string_view url) { return is_trusted_origin(url); };
  if (isolated) {
    o.incognito = true;
    // One folder per label: with the profile at /p, the window "pet-1" gets /p/webview/pet-1 and
    // shares no web data folder with another label.
    o.data_directory = *isolated / "webview" / label;
  }
  // A pet floats above other windows without a frame, a taskbar entry or keyboard focus. It gets
  // no minimum size, since it may be far smaller than 920 by 680.
  if (pet) {
    o.resizable = false;
    o.decorations = false;
    o.transparent = true;
    o.background = fw::Rgba{0, 0, 0, 0};
    o.always_on_top = true;
    o.focused = false;
    o.focusable = false;
    o.skip_taskbar = true;
  } else {
    o.min_width = kMinWidth;
    o.min_height = kMinHeight;
  }
  auto x = number_arg(args, "x");
  auto y = number_arg(args, "y");
  // A position counts only as a pair: x 100 without y sets neither, and placement is left to the
  // framework.
  if (x && y) {
    o.x = x;
    o.y = y;
  }
  return o;
}

// A create for a label that already has a window is not an error: that window is reloaded, and the
// size and position in args are not applied. For a new label, a creation error returns before the
// event handler is attached or the main window is recorded.
HostReply window_create(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, json::Value const& args) {
  std::string const label = target_window(args);
  if (auto existing = app.get_window(label)) return done(existing->reload());
  auto appearance = appearance_to_json_value(read_boot_appearance(resolve_data_dir()));
  auto options = app_window_options(label, args, window_boot_script(label, appearance), isolated_profile());
  auto window = app.create_window(std::move(options));
  if (!window) return unexpected(window.error());
  // The handler outlives this call, so it captures copies: the label, the app handle and a shared
  // pointer that keeps the Bridge alive as long as the handler exists.
  window->on_window_event([app, bridge, label](fw::WindowEvent const& event) {
    forward_window_event(app, *bridge, label, event);
  });
  // Its page, shown or not, can start the agent again from here on.
  if (label == kMainLabel) bridge->set_main_window_made();
  return json::Value(true);
}

// The window is looked up before the operation is read, so an unknown operation on a closed window
// reports the closed window. A missing "op" becomes an empty string, matches no branch and ends as
// an unknown action.
HostReply window_op(fw::AppHandle const& app, json::Value const& args) {
  auto window = app.get_window(target_window(args));
  if (!window) return unexpected(Error{kWindowClosedText});
  std::string const op = string_arg(args, "op").value_or("");
  if (op == "show") return show(app, *window);
  if (op == "hide") return done(window->hide());
  if (op == "drag") return done(window->start_dragging());
  // Without a "title" argument the window goes back to the title it was created with.
  if (op == "title") return done(window->set_title(window_title(string_arg(args, "title").value_or(kAppTitle))));
  if (op == "focus") return done(window->set_focus());
  if (op == "bounds") return move_and_resize(*window, args);
  if (op == "reload") return done(window->reload());
  if (op == "restore") return done(window->unminimize());
  if (op == "destroy") return done(window->destroy());
  if (op == "workspaces") return done(window->set_visible_on_all_workspaces());
  // A missing "value" counts as false, so the window takes mouse input again.
  if (op == "ignore-mouse") return done(window->set_ignore_cursor_events(bool_arg(args, "value").value_or(false)));
  return unexpected(Error{kUnknownWindowActionText});
}

// Other labels are refused before any lookup. The first measurement that fails ends the request,
// so a reply never holds partial geometry.
HostReply window_geometry(fw::AppHandle const& app, json::Value const& args) {
  if (target_window(args) != kMainLabel) return unexpected(Error{kGeometryMainOnlyText});
  auto window = app.get_window(kMainLabel);
  if (!window) return unexpected(Error{kWindowClosedText});
  // The position is that of the outer frame, while the size below is that of the content area.
  auto position = window->outer_position();
  if (!position) return unexpected(position.error());
  auto size = window->inner_size();
  if (!size) return unexpected(size.error());
  auto scale = window->scale_factor();
  if (!scale) return unexpected(scale.error());
  auto monitor = window->current_monitor();
  if (!monitor) return unexpected(monitor.error());
  std::optional<fw::Position> work_position;
  std::optional<fw::Size> work_size;
  // Two layers: the call itself succeeded above, but the window may be on no known monitor. Both
  // work area values then stay empty instead of failing the request.
  if (*monitor) {
    work_position = (*monitor)->work_position;
    work_size = (*monitor)->work_size;
  }
  return native_window_geometry(*scale, *position, *size, work_position, work_size);
}

void forward_window_event(fw::AppHandle const& app, Bridge& bridge, std::string const& label,
                          fw::WindowEvent const& event) {
  switch (event.kind) {
    case fw::WindowEventKind::CloseRequested: {
      json::Value message = json::Object{{"event", "close"}, {"type", "window-event"}, {"window", label}};
      // Kept open only when the agent service got the message: it decides.
      if (send_app_message(bridge, message) && event.prevent_close) event.prevent_close();
      return;
    }
    case fw::WindowEventKind::Moved:
    case fw::WindowEventKind::Resized: {
      // The event serves only as a trigger: the bounds are measured again here, so a move and a
      // resize send the same complete message. A window already gone or a failed measurement drops
      // the event, since nobody waits for an answer.
      auto window = app.get_window(label);
      if (!window) return;
      auto position = window->outer_position();
      auto size = window->inner_size();
      auto scale = window->scale_factor();
      if (!position || !size || !scale) return;
      // The scale factor goes in with the raw position and size because the message carries
      // logical bounds, not device pixels.
      json::Value message = json::Object{{"bounds", logical_bounds(*scale, *position, *size)},
                                         {"event", "bounds"},
                                         {"type", "window-event"},
                                         {"window", label}};
      (void)send_app_message(bridge, message);
      return;
    }
    default:
      return;
  }
}

}  // namespace mb
