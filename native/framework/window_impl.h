// A window's native parts (framework-internal). Every member but `label`,
// `app` and the listener map is touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "framework/gobject_ptr.h"
#include "framework/page_events.h"
#include "framework/window.h"

namespace mb::fw {

struct AppCore;

using ScriptDialogPtr = GOwned<WebKitScriptDialog, webkit_script_dialog_unref>;

inline void end_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
// A main-loop source, taken off the loop with its owner.
using SourcePtr = GOwned<GSource, end_source>;

struct Window::Impl {
  std::string label;
  std::weak_ptr<AppCore> app;
  GtkWidget* window = nullptr;  // null once destroyed
  GtkWidget* holder = nullptr;  // the webview's parent; its size request sizes the window
  WebKitWebView* webview = nullptr;
  GPtr<WebKitWebContext> web_context;
  GPtr<WebKitUserContentManager> content_manager;
  std::vector<std::function<void(WindowEvent const&)>> listeners;
  std::function<bool(std::string_view)> navigation_filter;
  std::string token;  // proves a message comes from this webview's top frame
  bool loaded_once = false;
  bool focusable = true;
  bool always_on_top = false;
  std::optional<Rgba> background;
  // Counted against the descriptor and task reserves while its web process
  // starts: until its page commits, fails to load, or the process ends.
  std::size_t promised_descriptors = 0;
  std::size_t promised_tasks = 0;
  bool web_process_ended = false;  // a reload starts a new one
  // A reload whose new web process waits for room, since when, and whether
  // that was said (page_reload.cpp).
  SourcePtr waiting_reload;
  gint64 reload_waits_since = 0;
  bool reload_said = false;
  Position last_position{INT32_MIN, INT32_MIN};
  Size last_size;
  // The last pointer press on the page: a drag starts from it.
  guint press_button = 0;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;

  // Script dialogs waiting for their turn on screen, the one being handed to
  // WebKit's own handler, and the one it shows with its widget (WebKit's,
  // null once destroyed) (script_dialogs.cpp).
  std::deque<ScriptDialogPtr> waiting_dialogs;
  WebKitScriptDialog* passing_dialog = nullptr;
  ScriptDialogPtr shown_dialog;
  GtkWidget* shown_dialog_widget = nullptr;
  // The host loads the page anew and no new document has committed yet.
  bool leaving = false;

  // Events for the page that it has not run yet (state under the hub's lock,
  // AppCore::page_events); forgotten with its document or when it is gone.
  PageEventQueue page_events;

  std::mutex listen_mutex;  // leaf; guards listening and document
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listening;  // event -> page handler ids
  std::string document;  // the listening document's own name for itself, given with its listen

  void dispatch(WindowEvent const& event) const {
    auto copy = listeners;  // a listener may attach another
    for (auto const& listener : copy) listener(event);
  }
};

// Main thread (events.cpp): the window's page takes events from now on; the
// window is gone, or its document (a new one committed, its web process
// ended): what waited for it is forgotten and reported as dropped.
void start_page_events(Window::Impl& impl);
void forget_page_events(Window::Impl& impl);
void forget_page_document(Window::Impl& impl);
// Main thread (events.cpp): the page opened a script dialog and runs nothing
// until it closes; it runs again without having run an event (the user
// answered its dialog) and is not stalled from now.
void pause_page_events(Window::Impl& impl);
void resume_page_events(Window::Impl& impl);
// Main thread: the page's `document` has begun `count` of the events handed
// to it (it says so before it opens a dialog); they ran.
void note_page_events_begun(Window::Impl& impl, std::string_view document, std::uint64_t count);

}  // namespace mb::fw
