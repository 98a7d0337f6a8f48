/*
 * Creates GTK windows that each hold a WebKit page, and carries out requests on them.
 * create_window() builds the record, the page script, the webview and the window, connects the
 * signals and enters the record in the application's table before it loads the page. Window's
 * methods, except label() and on_window_event(), go through with_window(), which hops to the main
 * thread and fails once the window is destroyed. Signals flow the other way: the callbacks update
 * the shared record and dispatch window events, until on_destroy() clears the widget pointers.
 */
#include "framework/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "core/hex.h"
#include "core/random.h"
#include "framework/app_core.h"
#include "framework/dispatch.h"
#include "framework/page_reload.h"
#include "framework/script_dialogs.h"
#include "framework/window_impl.h"
#include "framework/window_limits.h"

namespace mb::fw {
namespace {

constexpr char kClosed[] = "Window closed";

// The webview's parent: asks for no size of its own, so only its size request
// counts, and gives the webview all of its space. A webview's natural size is
// its page's size, and a fixed-size window takes its content's natural size:
// without this holder a small window grows to the page and never shrinks.
struct MbViewHolder {
  // Must stay the first member: GObject treats a pointer to the holder as a pointer to its GtkBin.
  GtkBin parent;
};
struct MbViewHolderClass {
  GtkBinClass parent_class;
};
// Defines mb_view_holder_get_type(), which create_window() uses, and declares
// mb_view_holder_class_init() and mb_view_holder_init(), so the two functions below must keep
// these names.
G_DEFINE_TYPE(MbViewHolder, mb_view_holder, GTK_TYPE_BIN)

GtkSizeRequestMode holder_request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; }
// GTK takes the larger of this zero and the widget's size request, so a request of 300 gives
// exactly 300 whatever the page's size.
void holder_preferred(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 0; }
void holder_preferred_for(GtkWidget*, gint, gint* minimum, gint* natural) { *minimum = *natural = 0; }

void holder_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  // A hidden child takes no space and must not be allocated; create_window() shows the webview for
  // this reason before the window appears.
  if (!child || !gtk_widget_get_visible(child)) return;
  gtk_widget_get_preferred_size(child, nullptr, nullptr);  // GTK wants a request before each allocation
  gtk_widget_size_allocate(child, allocation);
}

void mb_view_holder_class_init(MbViewHolderClass* klass) {
  auto* widget = GTK_WIDGET_CLASS(klass);
  widget->get_request_mode = holder_request_mode;
  widget->get_preferred_width = holder_preferred;
  widget->get_preferred_height = holder_preferred;
  widget->get_preferred_width_for_height = holder_preferred_for;
  widget->get_preferred_height_for_width = holder_preferred_for;
  widget->size_allocate = holder_size_allocate;
}

// Without a GdkWindow of its own the holder shares its parent's coordinates, which is why
// holder_size_allocate() can hand its allocation to the child unchanged.
void mb_view_holder_init(MbViewHolder* holder) { gtk_widget_set_has_window(GTK_WIDGET(holder), FALSE); }

// Runs `op` on the main thread with the live window, flattening the result.
template <class R, class F>
Result<R> with_window(std::shared_ptr<Window::Impl> const& impl, F op) {
  // `impl` is captured by value, so the record outlives the call even if the caller's handle goes.
  // The outer result carries a failure of the hop itself, the inner one a closed window or a
  // failure of `op`.
  auto outer = run_on_main_sync([impl, op]() -> Result<R> {
    // Tested on the main thread, where on_destroy() also clears the pointer, so the window cannot
    // vanish between this test and the start of `op`.
    if (!impl->window) return unexpected(Error{kClosed});
    return op(*impl);
  });
  if (!outer) return unexpected(outer.error());
  return std::move(*outer);
}

double scale_of(Window::Impl const& impl) { return gtk_widget_get_scale_factor(impl.window); }

// GDK reports logical units; everything here is multiplied into device pixels. A 1920x1080 monitor
// at (1920, 0) with scale 2 becomes 3840x2160 at (3840, 0). The name is empty when GDK knows no
// model.
Monitor monitor_info(GdkMonitor* monitor) {
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  char const* model = gdk_monitor_get_model(monitor);
  return Monitor{.name = model ? model : "",
                 .position = {area.x * scale, area.y * scale},
                 .size = {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
                 .work_position = {work.x * scale, work.y * scale},
                 .work_size = {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)},
                 .scale_factor = static_cast<double>(scale)};
}

// Accepts "main-1" and "doc:a/b", refuses "" and "a b". The test is ASCII only, so each byte of a
// UTF-8 letter outside ASCII is refused, whatever the locale.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (unsigned char c : label) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Every size and position the window is made with, named as the options name them.
Result<void> check_window_options(WindowOptions const& o) {
  MB_TRY(check_window_size("width", o.width));
  MB_TRY(check_window_size("height", o.height));
  if (o.min_width) MB_TRY(check_window_size("min_width", *o.min_width));
  if (o.min_height) MB_TRY(check_window_size("min_height", *o.min_height));
  // A lone x or y is not checked because create_window() places the window only when both are
  // given.
  if (o.x && o.y) {
    MB_TRY(check_window_position("x", *o.x));
    MB_TRY(check_window_position("y", *o.y));
  }
  return {};
}

// Asks the listeners before a window closes. TRUE stops GTK from destroying it, FALSE lets it go
// on. prevent_close refers to a local variable, so a listener may call it only during the
// dispatch, not keep it for later.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  bool prevented = false;
  WindowEvent event{.kind = WindowEventKind::CloseRequested, .position = {}, .size = {},
                    .prevent_close = [&prevented] { prevented = true; }};
  impl->dispatch(event);
  return prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // The order matters. A web process still starting gives its promised tasks back first, and the
  // window pointer is cleared before the listeners hear Destroyed, so that a Window method they
  // call fails with "Window closed" instead of touching a dying widget.
  settle_web_process(*impl);
  forget_waiting_reload(*impl);
  impl->window = nullptr;
  impl->holder = nullptr;
  close_page_dialogs(*impl);
  impl->webview = nullptr;
  forget_page_events(*impl);
  impl->dispatch(WindowEvent{.kind = WindowEventKind::Destroyed, .position = {}, .size = {}, .prevent_close = {}});
  // Comes last: the table's reference may be the only one left, so nothing may use `impl` after
  // this call. The lock() fails when the application is already gone, and then there is no table
  // to leave.
  if (auto core = impl->app.lock()) forget_window(*core, impl->label);
}

// GTK sends this for moves and resizes alike, and also when neither changed, so the last values
// are compared and only a difference is told. One call can send both events, Moved first. Values
// are in device pixels: (100, 50) at scale 2 is told as (200, 100).
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  int scale = gtk_widget_get_scale_factor(widget);
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  Position position{x * scale, y * scale};
  Size size{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
  if (position.x != impl->last_position.x || position.y != impl->last_position.y) {
    impl->last_position = position;
    impl->dispatch(WindowEvent{.kind = WindowEventKind::Moved, .position = position, .size = {}, .prevent_close = {}});
  }
  if (size.width != impl->last_size.width || size.height != impl->last_size.height) {
    impl->last_size = size;
    impl->dispatch(WindowEvent{.kind = WindowEventKind::Resized, .position = {}, .size = size, .prevent_close = {}});
  }
  return FALSE;
}

// Serves both focus signals; event->in tells them apart.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->dispatch(WindowEvent{.kind = event->in ? WindowEventKind::Focused : WindowEventKind::Unfocused,
                             .position = {}, .size = {}, .prevent_close = {}});
  return FALSE;
}

// Paints the background before the children are drawn, which FALSE lets GTK go on to do. The
// SOURCE operator replaces what is there instead of blending, so a colour with alpha 0 really
// leaves the surface transparent.
gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (impl->background) {
    auto c = *impl->background;
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
  }
  return FALSE;
}

// Keeps what start_dragging() needs later, as the drag is asked for only after this event is over.
// Root coordinates are stored because the window manager works in them. FALSE lets the page
// receive the press as well.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->press_button = event->button;
  impl->press_x = static_cast<gint>(event->x_root);
  impl->press_y = static_cast<gint>(event->y_root);
  impl->press_time = event->time;
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // The filter is asked only about navigation actions, and only once a first page has committed,
  // so the address create_window() loads does not pass through it. FALSE leaves the decision to
  // WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !impl->navigation_filter || !impl->loaded_once) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!impl->navigation_filter(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here; without it the default handler would
    // decide as well.
    return TRUE;
  }
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  // A load that fails before it commits never reaches the settling in on_load_changed(), and its
  // promised tasks would stay counted against later windows. FALSE keeps WebKit's own error
  // handling.
  settle_web_process(*static_cast<Window::Impl*>(data));
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // Commit is the moment the new document replaces the old one. Clearing page state at the start
  // of a load would be too early, since that load can still fail and leave the old page in place.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  settle_web_process(*impl);
  impl->loaded_once = true;
  // A new document: the old one's listeners are gone, and so is what waited for it.
  close_page_dialogs(*impl);
  forget_page_document(*impl);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  // An ended process starts no more of the threads promised for it.
  settle_web_process(*impl);
  impl->web_process_ended = true;
  // Its document is gone with it; a reload starts a new one.
  close_page_dialogs(*impl);
  forget_page_document(*impl);
}

void set_icon(GtkWindow* window, context::RgbaImage const& icon) {
  // Skips an icon whose pixels do not fill its size at 4 bytes each: 32x32 needs 4096. The product
  // is computed in size_t, so it does not wrap at 32 bits.
  if (icon.width == 0 || icon.pixels.size() < std::size_t{icon.width} * icon.height * 4) return;
  // The bytes are not copied, so the pixels must outlive the pixbuf the window keeps.
  // create_window() passes the icon held in the application's context.
  g_autoptr(GBytes) bytes = g_bytes_new_static(icon.pixels.data(), icon.pixels.size());
  GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                   static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  gtk_window_set_icon(window, pixbuf.get());
}

}  // namespace

Window::Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
std::string const& Window::label() const { return impl_->label; }

Result<void> Window::show() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    gtk_widget_show_all(w.window);
    // Presenting asks for focus, so a window made unfocusable is only shown.
    if (w.focusable) gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> Window::hide() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    gtk_widget_hide(w.window);
    return {};
  });
}
Result<void> Window::set_focus() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    gtk_window_present(GTK_WINDOW(w.window));
    // Presenting activates the window; the grab then sends the keyboard to the page inside it.
    if (w.webview) gtk_widget_grab_focus(GTK_WIDGET(w.webview));
    return {};
  });
}
Result<void> Window::unminimize() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> Window::close() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    // Takes the same way as the user's close button, through on_delete(), so a listener may still
    // prevent it. Success means only that the close was asked for.
    gtk_window_close(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> Window::destroy() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    // Unlike close(), skips on_delete() and its listeners' veto. on_destroy() runs during this
    // call, so w.window is null afterwards.
    gtk_widget_destroy(w.window);
    return {};
  });
}
Result<void> Window::reload() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    return reload_page(w);
  });
}
Result<void> Window::set_title(std::string title) const {
  return with_window<void>(impl_, [title](Impl& w) -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    return {};
  });
}
Result<void> Window::set_position(double x, double y) const {
  return with_window<void>(impl_, [x, y](Impl& w) -> Result<void> {
    MB_TRY(check_window_position("x", x));
    MB_TRY(check_window_position("y", y));
    // Takes logical units, while outer_position() answers in device pixels: at scale 2, moving to
    // (100, 50) reads back as (200, 100) if the window manager grants it.
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return {};
  });
}
Result<void> Window::set_size(double width, double height) const {
  return with_window<void>(impl_, [width, height](Impl& w) -> Result<void> {
    MB_TRY(check_window_size("width", width));
    MB_TRY(check_window_size("height", height));
    // Rounds to the nearest unit, halves away from zero: 800.5 becomes 801. As in set_position()
    // the units are logical, whereas inner_size() answers in device pixels.
    int const wide = static_cast<int>(std::lround(width)), high = static_cast<int>(std::lround(height));
    GtkWindow* window = GTK_WINDOW(w.window);
    if (!gtk_window_get_resizable(window)) {
      // A fixed-size window is as large as its content's request and never
      // smaller than its default size: both become the new size.
      gtk_widget_set_size_request(w.holder, wide, high);
      gtk_window_set_default_size(window, wide, high);
    }
    gtk_window_resize(window, wide, high);
    return {};
  });
}
Result<void> Window::start_dragging() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    if (w.press_button == 0) return unexpected(Error{"no pointer button is pressed on the window"});
    // Hands the last press that on_button_press() recorded to the window manager, which moves the
    // window from there until the button is released.
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.press_button), w.press_x, w.press_y,
                               w.press_time);
    return {};
  });
}
Result<void> Window::set_visible_on_all_workspaces() const {
  return with_window<void>(impl_, [](Impl& w) -> Result<void> {
    gtk_window_stick(GTK_WINDOW(w.window));
    return {};
  });
}
Result<void> Window::set_ignore_cursor_events(bool ignore) const {
  return with_window<void>(impl_, [ignore](Impl& w) -> Result<void> {
    // The input shape belongs to the native surface, which a window not yet shown may lack;
    // realizing creates it without showing the window.
    gtk_widget_realize(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return unexpected(Error{"window has no native surface"});
    if (ignore) {
      // With an empty region no point of the window takes the pointer, and clicks go to what lies
      // below. A null region, in the other branch, removes the shape and makes the whole window
      // react again.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
  });
}
Result<void> Window::eval(std::string script) const {
  return with_window<void>(impl_, [script](Impl& w) -> Result<void> {
    // No callback is given, so neither the script's value nor an exception in it comes back;
    // success means only that WebKit was handed the script.
    webkit_web_view_evaluate_javascript(w.webview, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

Result<std::string> Window::title() const {
  return with_window<std::string>(impl_, [](Impl& w) -> Result<std::string> {
    char const* title = gtk_window_get_title(GTK_WINDOW(w.window));
    return std::string(title ? title : "");
  });
}
Result<std::string> Window::url() const {
  return with_window<std::string>(impl_, [](Impl& w) -> Result<std::string> {
    char const* uri = webkit_web_view_get_uri(w.webview);
    // A missing address is an error here, whereas title() answers a missing title with an empty
    // string.
    if (!uri) return unexpected(Error{"the webview has no page address"});
    return std::string(uri);
  });
}
Result<Position> Window::outer_position() const {
  return with_window<Position>(impl_, [](Impl& w) -> Result<Position> {
    int x = 0, y = 0;
    // Counts from the corner of the window manager's frame where GTK knows it; inner_position()
    // counts from the content's corner. Both give device pixels.
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    double s = scale_of(w);
    return Position{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  });
}
Result<Position> Window::inner_position() const {
  return with_window<Position>(impl_, [](Impl& w) -> Result<Position> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    int x = 0, y = 0;
    // A window that has no native surface yet reports (0, 0), not an error.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    double s = scale_of(w);
    return Position{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  });
}
Result<Size> Window::inner_size() const {
  return with_window<Size>(impl_, [](Impl& w) -> Result<Size> {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    double s = scale_of(w);
    return Size{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  });
}
Result<Size> Window::outer_size() const {
  return with_window<Size>(impl_, [](Impl& w) -> Result<Size> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    double s = scale_of(w);
    // Only the native surface knows the frame's extents. Before there is one, the size without
    // decorations is the answer, the same as inner_size().
    if (gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      return Size{static_cast<std::uint32_t>(frame.width * s), static_cast<std::uint32_t>(frame.height * s)};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return Size{static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  });
}
Result<double> Window::scale_factor() const {
  return with_window<double>(impl_, [](Impl& w) -> Result<double> { return scale_of(w); });
}
Result<std::optional<Monitor>> Window::current_monitor() const {
  return with_window<std::optional<Monitor>>(impl_, [](Impl& w) -> Result<std::optional<Monitor>> {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    // A window that is on no monitor, or has no surface yet, gives a successful but empty result;
    // an error means that the window is closed or the call could not run.
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_info(monitor));
  });
}

namespace {
template <class F>
Result<bool> window_flag(std::shared_ptr<Window::Impl> const& impl, F read) {
  // Wraps a plain bool read into a Result, so that the is_...() methods below tell "no" apart from
  // "window closed".
  return with_window<bool>(impl, [read](Window::Impl& w) -> Result<bool> { return read(w); });
}
// The state lives in the native surface, so a window without one counts as neither minimized nor
// fullscreen.
bool has_state(Window::Impl const& w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}
}  // namespace

Result<bool> Window::is_visible() const {
  return window_flag(impl_, [](Impl& w) { return gtk_widget_get_visible(w.window) != FALSE; });
}
Result<bool> Window::is_focused() const {
  return window_flag(impl_, [](Impl& w) { return gtk_window_is_active(GTK_WINDOW(w.window)) != FALSE; });
}
Result<bool> Window::is_maximized() const {
  return window_flag(impl_, [](Impl& w) { return gtk_window_is_maximized(GTK_WINDOW(w.window)) != FALSE; });
}
Result<bool> Window::is_minimized() const {
  return window_flag(impl_, [](Impl& w) { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); });
}
Result<bool> Window::is_fullscreen() const {
  return window_flag(impl_, [](Impl& w) { return has_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
}
Result<bool> Window::is_resizable() const {
  return window_flag(impl_, [](Impl& w) { return gtk_window_get_resizable(GTK_WINDOW(w.window)) != FALSE; });
}
Result<bool> Window::is_decorated() const {
  return window_flag(impl_, [](Impl& w) { return gtk_window_get_decorated(GTK_WINDOW(w.window)) != FALSE; });
}
Result<bool> Window::is_always_on_top() const {
  // Reads the record, which create_window() fills from the options, instead of asking the window
  // manager.
  return window_flag(impl_, [](Impl& w) { return w.always_on_top; });
}

// Neither hops to the main thread nor locks, so it belongs on the main thread, where the signal
// callbacks walk the listeners. Adding one after the window is destroyed does not fail.
void Window::on_window_event(std::function<void(WindowEvent const&)> listener) const {
  impl_->listeners.push_back(std::move(listener));
}

// Like primary_monitor() and cursor_position(), calls GDK directly without with_window(), so the
// caller must be on the main thread. Without a display the list is empty.
std::vector<Monitor> available_monitors() {
  std::vector<Monitor> all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    all.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  return all;
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // A display need not name a primary monitor; the first one then stands in, so the result is
  // empty only without a display or monitors.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

Result<Position> cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return unexpected(Error{"no pointer device"});
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  // Scales by the root window of the pointer's screen, or by 1 if GDK names no screen, to match
  // the device pixels of the window positions.
  int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  return Position{x * scale, y * scale};
}

namespace {

// Main thread. Set only when it changes: every set, even to the value it
// has, makes GTK read its whole theme again.
void prefer_dark_theme() {
  // The setting belongs to the whole application: one window that prefers dark changes the theme
  // of the others too, and nothing here sets it back.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  if (!dark) g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

}  // namespace

Result<Window> AppHandle::create_window(WindowOptions o) const {
  // The refusals come before anything is built, so a failure up to the room check leaves nothing
  // to undo. The thread is tested first because the lines after it read main-thread state.
  if (!is_main_thread()) return unexpected(Error{"windows are created on the main thread"});
  auto& core = *core_;
  if (core.exiting) return unexpected(Error{"the application is exiting"});
  if (!valid_label(o.label))
    return unexpected(Error{"window labels may only hold letters, digits, '-', '/', ':' and '_'"});
  if (get_window(o.label)) return unexpected(Error{"a window labelled `" + o.label + "` already exists"});
  MB_TRY(check_window_options(o));
  MB_TRY(keep_web_process_room("create window"));

  auto impl = std::make_shared<Window::Impl>();
  impl->label = o.label;
  impl->app = core_;
  impl->navigation_filter = std::move(o.navigation_filter);
  impl->focusable = o.focusable;
  impl->always_on_top = o.always_on_top;
  impl->background = o.background;
  std::uint8_t secret[16] = {};
  // 16 random bytes become 32 lowercase hex digits. Each window gets its own token, which goes
  // into its page script; without random bytes no window is made.
  if (!fill_random(secret)) return unexpected(Error{"no random bytes for the page token"});
  impl->token = hex_lower(ByteView(secret, sizeof secret));

  impl->web_context = make_web_context(core, o);
  impl->content_manager.reset(webkit_user_content_manager_new());
  std::string script = page_api_script(core, impl->token);
  // The newline ends a line comment the script before may close with, and the semicolon keeps two
  // scripts from joining into one statement.
  for (auto const& extra : o.init_scripts) script += "\n;" + extra;
  // Injected at document start, so the interface exists before the page's own scripts run. Only
  // the top frame gets it: frames inside the page see neither the interface nor the token.
  g_autoptr(WebKitUserScript) made = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content_manager.get(), made);
  attach_invoke_handler(core, *impl);

  // Both properties can be set only at construction, so the context and the content manager must
  // be ready before the webview is made.
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context.get(),
                                               "user-content-manager", impl->content_manager.get(), nullptr));
  // Must be set before the page loads, because label_of() reads it for every scheme request. The
  // webview owns the copy and frees it with g_free().
  g_object_set_data_full(G_OBJECT(webview), "mb-label", g_strdup(o.label.c_str()), g_free);
  impl->webview = webview;
  if (o.transparent || o.background) {
    // A given colour wins over `transparent`, which alone means alpha 0. GDK wants 0 to 1: 51
    // becomes 0.2.
    Rgba c = o.background.value_or(Rgba{0, 0, 0, 0});
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(webview, &rgba);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, o.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(std::lround(o.width)), static_cast<int>(std::lround(o.height)));
  gtk_window_set_resizable(gtk_window, o.resizable);
  gtk_window_set_decorated(gtk_window, o.decorations);
  gtk_window_set_keep_above(gtk_window, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk_window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk_window, o.skip_taskbar);
  gtk_window_set_accept_focus(gtk_window, o.focusable);
  gtk_window_set_focus_on_map(gtk_window, o.focused && o.focusable);
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual must be chosen before the window is realized, which happens at the earliest when
    // it is shown below. Without an RGBA visual the window keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    // Gives on_draw() a colour, so that a transparent window is cleared instead of painted with
    // the theme's background.
    if (!impl->background) impl->background = Rgba{0, 0, 0, 0};
  }
  // The window paints its own colour (on_draw) instead of the theme's, which
  // would show through the webview until the page's first frame.
  if (impl->background) gtk_widget_set_app_paintable(window, TRUE);
  if (o.prefer_dark) prefer_dark_theme();
  GtkWidget* holder = GTK_WIDGET(g_object_new(mb_view_holder_get_type(), nullptr));
  impl->holder = holder;
  if (!o.resizable) {
    // A fixed-size window takes its size from its content's request.
    gtk_widget_set_size_request(holder, static_cast<int>(std::lround(o.width)), static_cast<int>(std::lround(o.height)));
  } else if (o.min_width || o.min_height) {
    // -1 is GTK's value for no request in that direction: a min_width of 400 alone asks for 400 by
    // -1.
    gtk_widget_set_size_request(holder, static_cast<int>(std::lround(o.min_width.value_or(-1))),
                                static_cast<int>(std::lround(o.min_height.value_or(-1))));
  }
  // An explicit position needs both coordinates and beats `center`; with only one of them `center`
  // still counts.
  if (o.x && o.y) {
    gtk_window_move(gtk_window, static_cast<int>(std::lround(*o.x)), static_cast<int>(std::lround(*o.y)));
  } else if (o.center) {
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  }
  set_icon(gtk_window, core.context.default_window_icon);
  // The containers take ownership: the window holds the holder, and the holder the webview.
  // Destroying the window therefore takes all three down, and the plain pointers in the record own
  // nothing.
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(webview));
  gtk_container_add(GTK_CONTAINER(window), holder);

  Window::Impl* raw = impl.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), raw);
  g_signal_connect(webview, "button-press-event", G_CALLBACK(on_button_press), raw);
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  watch_page_responsiveness(*impl);
  // The signal handlers use `raw`: the table keeps the record alive until the
  // window is destroyed, and the handle copies after that.
  {
    std::lock_guard guard(core.windows_mutex);
    core.windows.emplace(o.label, impl);
  }
  start_page_events(*impl);
  attach_script_dialogs(impl);

  // Must precede the load, which starts the web process: its threads appear only bit by bit, and a
  // window made meanwhile would otherwise count them as free. Commit, failed load, process end or
  // destruction settles the promise.
  promise_web_process(*impl);
  webkit_web_view_load_uri(webview, o.url.c_str());
  // Shown even if the window stays hidden, so that showing the window later is enough and the
  // holder has a visible child to give its space to.
  gtk_widget_show(GTK_WIDGET(webview));
  gtk_widget_show(holder);
  if (o.visible) {
    gtk_widget_show(window);
    if (o.focused && o.focusable) gtk_window_present(gtk_window);
  }
  return Window(impl);
}

}  // namespace mb::fw
