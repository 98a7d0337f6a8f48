// The framework's own commands: events, window dragging and queries, webview,
// application and path queries. Menus, trays, images and resource handles do
// not exist in this application; their granted commands answer so.
#include "framework/builtin_commands.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "context/app_context.h"
#include "core/json/json_writer.h"
#include "framework/app_core.h"
#include "framework/events.h"

namespace mb::fw {
namespace {

namespace fs = std::filesystem;
using Answer = Result<json::Value>;
using Handler = std::function<Answer(Invocation const&, Window::Impl&, json::Value const&)>;

Error fail(std::string text) { return Error{std::move(text)}; }

// The target window: "label" when given, else the caller's. A label of
// another type is refused, not read as none.
Result<Window> target(Invocation const& call, Window::Impl& caller, json::Value const& args) {
  // Two layers come back: an error when "label" has the wrong type, and an empty optional when it
  // is absent, which value_or below turns into the caller's own label.
  auto given = call.optional_string_arg(args, "label");
  if (!given) return unexpected(given.error());
  // The caller goes through the window table as well, so a caller that forget_window has already
  // dropped gets "window not found" rather than a handle to it.
  auto window = call.app().get_window(given->value_or(caller.label));
  if (!window) return unexpected(fail("window not found"));
  return *window;
}

json::Value position_json(Position p) { return json::Object{{"x", p.x}, {"y", p.y}}; }
json::Value size_json(Size s) { return json::Object{{"width", s.width}, {"height", s.height}}; }
json::Value monitor_json(Monitor const& m) {
  return json::Object{{"name", m.name},
                      {"position", position_json(m.position)},
                      {"size", size_json(m.size)},
                      {"workArea", json::Object{{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
                      {"scaleFactor", m.scale_factor}};
}

// Joins a window getter to its JSON form: an error passes through unchanged, and `convert` runs
// only on a value. Whatever it returns must convert to an Answer, so size_json and a small lambda
// both fit.
template <class T, class Convert>
Answer from(Result<T> value, Convert convert) {
  if (!value) return unexpected(value.error());
  return convert(*value);
}

// A window read: "plugin:window|NAME" answering `read(window)`.
template <class Read>
Handler window_query(Read read) {
  // `read` is captured by value because the handler lives on in the static table, long after
  // window_query has returned. The window is resolved first, so `read` never runs without one.
  return [read](Invocation const& call, Window::Impl& caller, json::Value const& args) -> Answer {
    auto window = target(call, caller, args);
    if (!window) return unexpected(window.error());
    return read(*window);
  };
}

// Holds an error in every case; run_builtin_command relies on that when it takes error() without a
// test.
Answer not_available(std::string what) { return unexpected(fail(what + " are not available in this application")); }

// Counted in bytes. A longer name is ignored, not refused: the listener is still registered.
constexpr std::size_t kMaxDocumentName = 64;

// Registers a listener under an id that the page chooses and gets back as the answer. All
// arguments are checked before the lock is taken, so a refused call leaves the window's listeners
// and document name as they were.
Answer event_listen(Invocation const& call, Window::Impl& caller, json::Value const& args) {
  auto event = call.string_arg(args, "event");
  if (!event) return unexpected(event.error());
  if (!is_valid_event_name(*event)) return unexpected(fail("invalid event name `" + *event + "`"));
  auto const* handler = args.find("handler");
  // A missing "handler" and one that is no unsigned integer both end as a null `id`, and so share
  // one error text.
  auto const* id = handler ? handler->as_u64() : nullptr;
  if (!id) return unexpected(fail("invalid args `handler` for command `" + call.command() + "`: expected u64"));
  std::uint64_t number = *id;
  // The document's name for itself: events handed to the page carry it, and
  // a later document runs none that were meant for this one.
  auto document = call.optional_string_arg(args, "doc");
  if (!document) return unexpected(document.error());
  // The id and the document name change under one lock, so code that holds listen_mutex never sees
  // the new listener beside the name from before this call.
  std::lock_guard guard(caller.listen_mutex);
  caller.listening[*event].insert(number);
  // Without "doc", or with a name of 65 bytes or more, the window keeps the name it had. The inner
  // value is moved out, so `document` must not be read after this.
  if (*document && (*document)->size() <= kMaxDocumentName) caller.document = std::move(**document);
  return json::Value(number);
}

// Removing what is not there succeeds: an unknown event name or id answers null just as a real
// removal does. The name is therefore not checked for validity, only for being a string.
Answer event_unlisten(Invocation const& call, Window::Impl& caller, json::Value const& args) {
  auto event = call.string_arg(args, "event");
  if (!event) return unexpected(event.error());
  auto const* given = args.find("eventId");
  auto const* id = given ? given->as_u64() : nullptr;
  if (!id) return unexpected(fail("invalid args `eventId` for command `" + call.command() + "`: expected u64"));
  std::uint64_t number = *id;
  std::lock_guard guard(caller.listen_mutex);
  // Uses find, not operator[], so that a call for an unknown event adds no empty entry to the
  // table. The entry itself stays when its last id goes.
  if (auto found = caller.listening.find(*event); found != caller.listening.end()) found->second.erase(number);
  return json::Value(nullptr);
}

std::string payload_of(json::Value const& args) {
  auto const* payload = args.find("payload");
  // The result is JSON text, not a value: a missing payload becomes the four letters null, the
  // same text that an explicit null gives, so the event functions are never handed an empty
  // string.
  return payload ? json::to_compact(*payload) : "null";
}

Answer event_emit(Invocation const& call, Window::Impl&, json::Value const& args) {
  auto event = call.string_arg(args, "event");
  if (!event) return unexpected(event.error());
  // The calling window plays no part here: the event goes out through the application handle, and
  // an error from emit becomes the command's rejection.
  if (auto sent = emit(call.app(), *event, payload_of(args)); !sent) return unexpected(sent.error());
  return json::Value(nullptr);
}

Answer event_emit_to(Invocation const& call, Window::Impl&, json::Value const& args) {
  auto event = call.string_arg(args, "event");
  if (!event) return unexpected(event.error());
  // The receiver is named by "target" here, where the window commands use "label". It is required,
  // with no fallback to the caller.
  auto label = call.string_arg(args, "target");
  if (!label) return unexpected(label.error());
  if (auto sent = emit_to(call.app(), *label, *event, payload_of(args)); !sent) return unexpected(sent.error());
  return json::Value(nullptr);
}

Result<std::string> path_arg(Invocation const& call, json::Value const& args) { return call.string_arg(args, "path"); }

// One item that is not a string refuses the whole list, so no command works on part of its paths.
// An empty list is accepted and gives an empty vector.
Result<std::vector<std::string>> paths_arg(Invocation const& call, json::Value const& args) {
  auto const* list = args.find("paths");
  if (!list || !list->as_array()) return unexpected(fail("invalid args `paths` for command `" + call.command() + "`: expected a sequence"));
  std::vector<std::string> paths;
  for (auto const& item : *list->as_array()) {
    if (!item.as_string()) return unexpected(fail("invalid args `paths` for command `" + call.command() + "`: expected a string"));
    paths.emplace_back(*item.as_string());
  }
  return paths;
}

// Lexical normalisation that keeps a leading "..": "a/./b/../c" -> "a/c".
std::string normalize(std::string const& path) {
  if (path.empty()) return ".";
  auto normal = fs::path(path).lexically_normal().string();
  // Normalising keeps a final separator: "a/b/" stays so and "a/b/.." becomes "a/". It is cut
  // here, giving "a/b" and "a"; the size test spares the root "/", which would otherwise become
  // empty.
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

// The application's folders come from the identity it was built with.
std::optional<fs::path> base_directory(std::string_view name, context::Identity const& identity) {
  auto user = [](char const* dir) -> std::optional<fs::path> {
    // A path must not be built from a null pointer, so a folder that GLib does not know becomes an
    // empty optional, which resolve_directory reports as an error.
    if (!dir) return std::nullopt;
    return fs::path(dir);
  };
  if (name == "Home") return user(g_get_home_dir());
  if (name == "Config") return user(g_get_user_config_dir());
  // There is one user data folder here, so the local and the general name give the same path;
  // AppData and AppLocalData below are paired likewise.
  if (name == "Data" || name == "LocalData") return user(g_get_user_data_dir());
  if (name == "Cache") return user(g_get_user_cache_dir());
  if (name == "Temp") return user(g_get_tmp_dir());
  // The identifier becomes a subfolder: with a configuration folder of /home/u/.config and the
  // identifier org.example.app, the answer is /home/u/.config/org.example.app. The folder is only
  // named here, not created.
  if (name == "AppConfig") return fs::path(g_get_user_config_dir()) / identity.identifier;
  if (name == "AppData" || name == "AppLocalData") return fs::path(g_get_user_data_dir()) / identity.identifier;
  if (name == "AppCache") return fs::path(g_get_user_cache_dir()) / identity.identifier;
  if (name == "Resource") return context::current_resource_dir(identity.product_name);
  // Names are compared exactly, so "home" in lower case ends here and is reported as an unknown
  // base directory.
  return std::nullopt;
}

// The table is built on the first call and deliberately never destroyed, so references to it stay
// valid until the process ends. Keys are the full command names, and handlers return their answer
// instead of sending it, which leaves run_builtin_command as the one place that resolves or
// rejects.
std::map<std::string, Handler, std::less<>> const& handlers() {
  static auto const* table = new std::map<std::string, Handler, std::less<>>{
      {"plugin:event|listen", event_listen},
      {"plugin:event|unlisten", event_unlisten},
      {"plugin:event|emit", event_emit},
      {"plugin:event|emit_to", event_emit_to},
      {"plugin:window|start_dragging", window_query([](Window const& w) -> Answer {
         if (auto done = w.start_dragging(); !done) return unexpected(done.error());
         return json::Value(nullptr);
       })},
      {"plugin:window|internal_toggle_maximize", window_query([](Window const& w) -> Answer {
         // The state is read first and the opposite asked for. GTK passes the request to the
         // window manager, so is_maximized may still give the old state right after this answers.
         auto maximized = w.is_maximized();
         if (!maximized) return unexpected(maximized.error());
         GtkWindow* gtk = GTK_WINDOW(w.impl()->window);
         if (*maximized) gtk_window_unmaximize(gtk);
         else gtk_window_maximize(gtk);
         return json::Value(nullptr);
       })},
      {"plugin:window|title", window_query([](Window const& w) { return from(w.title(), [](auto v) { return json::Value(v); }); })},
      {"plugin:window|inner_size", window_query([](Window const& w) { return from(w.inner_size(), size_json); })},
      {"plugin:window|outer_size", window_query([](Window const& w) { return from(w.outer_size(), size_json); })},
      {"plugin:window|inner_position", window_query([](Window const& w) { return from(w.inner_position(), position_json); })},
      {"plugin:window|outer_position", window_query([](Window const& w) { return from(w.outer_position(), position_json); })},
      {"plugin:window|scale_factor", window_query([](Window const& w) { return from(w.scale_factor(), [](double v) { return json::Value(v); }); })},
      {"plugin:window|is_visible", window_query([](Window const& w) { return from(w.is_visible(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_focused", window_query([](Window const& w) { return from(w.is_focused(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_maximized", window_query([](Window const& w) { return from(w.is_maximized(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_minimized", window_query([](Window const& w) { return from(w.is_minimized(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_fullscreen", window_query([](Window const& w) { return from(w.is_fullscreen(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_resizable", window_query([](Window const& w) { return from(w.is_resizable(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_maximizable", window_query([](Window const& w) { return from(w.is_resizable(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_decorated", window_query([](Window const& w) { return from(w.is_decorated(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_always_on_top", window_query([](Window const& w) { return from(w.is_always_on_top(), [](bool v) { return json::Value(v); }); })},
      {"plugin:window|is_closable", window_query([](Window const&) -> Answer { return json::Value(true); })},
      {"plugin:window|is_minimizable", window_query([](Window const&) -> Answer { return json::Value(true); })},
      {"plugin:window|is_enabled", window_query([](Window const&) -> Answer { return json::Value(true); })},
      {"plugin:window|theme", window_query([](Window const&) -> Answer {
         gboolean dark = FALSE;
         // This is a setting of the whole application, so two windows always get the same answer;
         // the label only decides whether the call fails for want of a window.
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         return json::Value(dark ? "dark" : "light");
       })},
      {"plugin:window|current_monitor", window_query([](Window const& w) -> Answer {
         auto monitor = w.current_monitor();
         if (!monitor) return unexpected(monitor.error());
         // An error and an absent monitor differ: a failed query rejects the call, while a window
         // on no known monitor answers null.
         return *monitor ? monitor_json(**monitor) : json::Value(nullptr);
       })},
      {"plugin:window|primary_monitor", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         auto monitor = primary_monitor();
         // No window is looked up here, so a "label" argument has no effect. Without a primary
         // monitor the answer is null, not an error.
         return monitor ? monitor_json(*monitor) : json::Value(nullptr);
       }},
      {"plugin:window|available_monitors", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         json::Array all;
         for (auto const& monitor : available_monitors()) all.push_back(monitor_json(monitor));
         return json::Value(std::move(all));
       }},
      {"plugin:window|monitor_from_point", [](Invocation const&, Window::Impl&, json::Value const& args) -> Answer {
         auto const* x = args.find("x");
         auto const* y = args.find("y");
         auto px = x ? x->number_as_double() : std::nullopt;
         auto py = y ? y->number_as_double() : std::nullopt;
         // A missing coordinate and one that is not a number both come out empty and are refused
         // together.
         if (!px || !py) return unexpected(fail("invalid args: expected numbers `x` and `y`"));
         for (auto const& m : available_monitors()) {
           // The right and bottom edges are excluded, so neighbours do not overlap: with two
           // monitors 1920 wide side by side from 0, x = 1919 is on the first and x = 1920 on the
           // second. Where monitors do overlap, as when mirrored, the first in the list wins.
           if (*px >= m.position.x && *py >= m.position.y && *px < m.position.x + double(m.size.width) &&
               *py < m.position.y + double(m.size.height))
             return monitor_json(m);
         }
         return json::Value(nullptr);
       }},
      {"plugin:window|cursor_position", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         GdkDisplay* display = gdk_display_get_default();
         GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         // A missing display, seat or pointer leaves `pointer` null through the chain above, so
         // this one test covers all three.
         if (!pointer) return unexpected(fail("no pointer device"));
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         return json::Object{{"x", x}, {"y", y}};
       }},
      {"plugin:window|get_all_windows", [](Invocation const& call, Window::Impl&, json::Value const&) -> Answer {
         json::Array labels;
         // windows() copies the handles under its lock, so the loop runs on a snapshot. The table
         // is a map ordered by label, and the labels come out in that order.
         for (auto const& window : call.app().windows()) labels.push_back(window.label());
         return json::Value(std::move(labels));
       }},
      {"plugin:window|activity_name", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return unexpected(fail("activities exist only on mobile platforms"));
       }},
      {"plugin:window|scene_identifier", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return unexpected(fail("scenes exist only on mobile platforms"));
       }},
      {"plugin:webview|get_all_webviews", [](Invocation const& call, Window::Impl&, json::Value const&) -> Answer {
         json::Array all;
         // Each window is listed as one webview that bears the window's own label, hence the same
         // text under both keys.
         for (auto const& window : call.app().windows())
           all.push_back(json::Object{{"label", window.label()}, {"windowLabel", window.label()}});
         return json::Value(std::move(all));
       }},
      {"plugin:webview|webview_position", window_query([](Window const&) -> Answer { return position_json({0, 0}); })},
      {"plugin:webview|webview_size", window_query([](Window const& w) { return from(w.inner_size(), size_json); })},
      {"plugin:webview|internal_toggle_devtools", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return unexpected(fail("developer tools are not available in this application"));
       }},
      {"plugin:app|name", [](Invocation const& call, Window::Impl&, json::Value const&) -> Answer {
         return json::Value(call.app().context().config.identity.product_name);
       }},
      {"plugin:app|version", [](Invocation const& call, Window::Impl&, json::Value const&) -> Answer {
         return json::Value(call.app().context().config.identity.version);
       }},
      {"plugin:app|identifier", [](Invocation const& call, Window::Impl&, json::Value const&) -> Answer {
         return json::Value(call.app().context().config.identity.identifier);
       }},
      {"plugin:app|framework_version", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return json::Value("1.0.0");
       }},
      {"plugin:app|bundle_type", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return json::Value(nullptr);
       }},
      {"plugin:app|supports_multiple_windows", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return json::Value(true);
       }},
      {"plugin:app|register_listener", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return unexpected(fail("application listeners exist only on mobile platforms"));
       }},
      {"plugin:app|remove_listener", [](Invocation const&, Window::Impl&, json::Value const&) -> Answer {
         return unexpected(fail("application listeners exist only on mobile platforms"));
       }},
      {"plugin:path|basename", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto path = path_arg(call, args);
         if (!path) return unexpected(path.error());
         auto ext = call.optional_string_arg(args, "ext");
         if (!ext) return unexpected(ext.error());
         // Normalised first, so a final separator does not hide the name: "a/b/" gives "b". For
         // the root "/" there is no file name and the result is empty.
         std::string base = fs::path(normalize(*path)).filename().string();
         // The extension is a plain suffix, dot included: "notes.txt" with ".txt" gives "notes",
         // but with "txt" gives "notes.". A suffix that does not match leaves the name whole.
         if (*ext && base.ends_with(**ext)) base.resize(base.size() - (*ext)->size());
         return json::Value(base);
       }},
      {"plugin:path|dirname", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto path = path_arg(call, args);
         if (!path) return unexpected(path.error());
         auto parent = fs::path(normalize(*path)).parent_path();
         // A bare name such as "notes.txt" has an empty parent and is refused. The root is its own
         // parent, so "/" answers "/".
         if (parent.empty()) return unexpected(fail("path has no parent"));
         return json::Value(parent.string());
       }},
      {"plugin:path|extname", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto path = path_arg(call, args);
         if (!path) return unexpected(path.error());
         // The extension comes with its dot, which substr(1) removes below: "a.tar.gz" answers
         // "gz". A name that only starts with a dot, such as ".profile", has no extension and is
         // refused.
         auto ext = fs::path(*path).extension().string();
         if (ext.empty()) return unexpected(fail("path has no extension"));
         return json::Value(ext.substr(1));
       }},
      {"plugin:path|is_absolute", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto path = path_arg(call, args);
         if (!path) return unexpected(path.error());
         return json::Value(fs::path(*path).is_absolute());
       }},
      {"plugin:path|normalize", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto path = path_arg(call, args);
         if (!path) return unexpected(path.error());
         return json::Value(normalize(*path));
       }},
      {"plugin:path|join", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto paths = paths_arg(call, args);
         if (!paths) return unexpected(paths.error());
         fs::path joined;
         // An absolute part replaces what was joined before it: "a" then "/b" gives "/b". With an
         // empty list, normalize turns the empty path into ".".
         for (auto const& part : *paths) joined /= part;
         return json::Value(normalize(joined.string()));
       }},
      {"plugin:path|resolve", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto paths = paths_arg(call, args);
         if (!paths) return unexpected(paths.error());
         std::error_code error;
         // The overload with an error code does not throw; on failure it gives an empty path, and
         // the parts are joined to that. From /home/u, the parts "docs" and "../x" give /home/u/x.
         // The work is on text alone, so symbolic links are not followed.
         fs::path resolved = fs::current_path(error);
         for (auto const& part : *paths) resolved /= part;
         return json::Value(normalize(resolved.string()));
       }},
      {"plugin:path|resolve_directory", [](Invocation const& call, Window::Impl&, json::Value const& args) -> Answer {
         auto directory = call.string_arg(args, "directory");
         if (!directory) return unexpected(directory.error());
         auto base = base_directory(*directory, call.app().context().config.identity);
         if (!base) return unexpected(fail("unknown base directory `" + *directory + "`"));
         auto path = call.optional_string_arg(args, "path");
         if (!path) return unexpected(path.error());
         // Without "path" the answer is the base folder itself. With it the two are joined and
         // normalised as text: "Config" and "a/../b" give b inside the configuration folder,
         // whether or not it exists.
         return json::Value(normalize((*path ? *base / **path : *base).string()));
       }},
  };
  return *table;
}

}  // namespace

// The result tells whether the command was handled here, not whether it succeeded. True means that
// the call has been resolved or rejected; false means that it is untouched and still needs an
// answer from elsewhere.
bool run_builtin_command(Invocation const& call, Window::Impl& caller) {
  auto const& key = call.command();
  auto found = handlers().find(key);
  if (found == handlers().end()) {
    for (auto plugin : {"menu", "tray", "image", "resources"}) {
      // The closing "|" makes the plugin name match whole: "plugin:menu|new" is caught,
      // "plugin:menubar|new" is not.
      if (key.starts_with(std::string("plugin:") + plugin + "|")) {
        // A plugin added to the loop above needs an entry here too, as at() throws for a missing
        // key.
        static std::map<std::string, std::string, std::less<>> const kWhat{
            {"menu", "menus"}, {"tray", "tray icons"}, {"image", "native images"}, {"resources", "resource handles"}};
        call.reject(not_available(kWhat.at(plugin)).error().text());
        return true;
      }
    }
    // An unknown command of a plugin that does exist here, such as "plugin:window|other", also
    // comes to this point.
    return false;
  }
  // Arguments are parsed only once a handler is found, so a malformed body is reported for known
  // commands alone and a command that belongs elsewhere is not rejected here.
  auto args = call.args();
  if (!args) {
    call.reject(args.error().text());
    return true;
  }
  // The handler runs to its end before anything is sent, so the call gets exactly one reply: the
  // error's text, or the value as compact JSON.
  auto answer = found->second(call, caller, *args);
  if (!answer) call.reject(answer.error().text());
  else call.resolve(json::to_compact(*answer));
  return true;
}

}  // namespace mb::fw
