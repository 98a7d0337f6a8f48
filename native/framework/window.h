// Windows and their webviews, one webview per window, both known by the same
// label. Window handles may be used from any thread: every operation runs on
// the main thread (inline there, else posted and waited for) and fails with
// "Window closed" once the window is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mb::fw {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string label;
  std::string url;  // absolute address, e.g. app://localhost/index.html
  std::string title;
  double width = 800, height = 600;  // inner size, logical pixels
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // outer position, logical; both or neither
  bool center = false;
  bool visible = true;
  bool focused = true;    // take focus when shown
  bool focusable = true;  // may take the keyboard focus at all
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;  // RGBA visual and transparent webview
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool prefer_dark = false;
  std::optional<Rgba> background;  // window and webview
  // Run at document start in the top frame, after the page API.
  std::vector<std::string> init_scripts;
  // Separate web data: a folder of its own, or nothing kept (private).
  std::optional<std::filesystem::path> data_directory;
  bool incognito = false;
  // Called before each navigation of the top frame after the first load;
  // false cancels it.
  std::function<bool(std::string_view url)> navigation_filter;
};

struct Position {
  std::int32_t x = 0, y = 0;
};
struct Size {
  std::uint32_t width = 0, height = 0;
};
struct Monitor {
  std::string name;
  Position position;  // physical pixels
  Size size;
  Position work_position;
  Size work_size;
  double scale_factor = 1;
};

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  Position position;  // Moved: new outer position, physical
  Size size;          // Resized: new inner size, physical
  // CloseRequested only: keeps the window open.
  std::function<void()> prevent_close;
};

class Window {
 public:
  struct Impl;
  explicit Window(std::shared_ptr<Impl> impl);
  std::string const& label() const;

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> unminimize() const;
  Result<void> close() const;    // raises a close request, as the user would
  Result<void> destroy() const;  // at once, no close request
  // The page's script dialogs are answered first (script_dialogs.h), and a web
  // process that no longer answers is ended: either would hold the load.
  // A page whose web process ended, or is ended so, gets a new one while the
  // reserves of descriptors and tasks allow it: "failed to reload window: ...".
  Result<void> reload() const;
  Result<void> set_title(std::string title) const;
  // Outer position and inner size, logical; a value outside window_limits.h
  // is refused by its name.
  Result<void> set_position(double x, double y) const;
  Result<void> set_size(double width, double height) const;
  Result<void> start_dragging() const;  // with the pointer button held down
  Result<void> set_visible_on_all_workspaces() const;
  Result<void> set_ignore_cursor_events(bool ignore) const;
  Result<void> eval(std::string script) const;

  Result<std::string> title() const;
  Result<std::string> url() const;  // the webview's current address
  Result<Position> outer_position() const;
  Result<Position> inner_position() const;
  Result<Size> inner_size() const;
  Result<Size> outer_size() const;
  Result<double> scale_factor() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_resizable() const;
  Result<bool> is_decorated() const;
  Result<bool> is_always_on_top() const;

  // Main thread. Listeners run on the main thread in order of attachment.
  void on_window_event(std::function<void(WindowEvent const&)> listener) const;

  std::shared_ptr<Impl> const& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Monitors of the default display (main thread).
std::vector<Monitor> available_monitors();
std::optional<Monitor> primary_monitor();
// The pointer's position on the screen, physical pixels (main thread).
Result<Position> cursor_position();

}  // namespace mb::fw
