// The application's shared core (framework-internal).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/gobject_ptr.h"
#include "framework/page_events.h"

namespace mb::fw {

struct AppCore {
  explicit AppCore(context::AppContext ctx) : context(std::move(ctx)) {}
  context::AppContext context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::string, UriSchemeHandler>> schemes;
  std::vector<std::string> scheme_names;  // registered by the application, for is_local_page
  CommandHandler invoke_handler;
  SetupFn setup;
  RunCallback run_callback;
  std::weak_ptr<AppCore> self;

  std::mutex state_mutex;  // leaf; guards states
  std::map<std::type_index, std::shared_ptr<void>> states;

  // Every page's events and the budget they share.
  PageEventHub page_events;

  std::mutex windows_mutex;  // leaf; guards windows (written on the main thread)
  std::map<std::string, std::shared_ptr<Window::Impl>, std::less<>> windows;

  // Main thread only.
  GPtr<WebKitWebContext> web_context;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  int end_signal = 0;  // the signal that ended the application, if one did
  GOwned<GMainLoop, g_main_loop_unref> loop;

  AppHandle handle() { return AppHandle(self.lock()); }
  bool is_local_page(std::string_view url) const;
};

// Main thread: the exit request and the exit itself.
void request_exit(AppCore& core, std::optional<int> code);
void perform_exit(AppCore& core, int code, bool restart);

// Main thread: a window's webview is gone; drops it from the table.
void forget_window(AppCore& core, std::string const& label);

// The web context for a window: the shared one, or one of its own for
// separate or private data, with every scheme registered on it.
GPtr<WebKitWebContext> make_web_context(AppCore& core, WindowOptions const& options);
void register_schemes(AppCore& core, WebKitWebContext* web_context);

// The page API script for one webview, holding its message token.
std::string page_api_script(AppCore const& core, std::string const& token);
// Attaches the invoke message handler to a webview's content manager.
void attach_invoke_handler(AppCore& core, Window::Impl& impl);

}  // namespace mb::fw
