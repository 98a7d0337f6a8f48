/*
 * Holds the table that ties each host request name to the thread it runs on and the function that
 * answers it. Short handlers live here, while window and worker requests go on to app_windows.cpp
 * and worker_requests.h. Handlers return a reply instead of sending it, which is why quit and
 * relaunch must put their last step off until the reply is out.
 */
#include "desktop/host_dispatcher.h"

#include <functional>
#include <utility>

#include "core/canonical_path.h"
#include "framework/async_runtime.h"
#include "framework/clipboard.h"
#include "framework/events.h"
#include "framework/opener.h"
#include "agent/agent_lifecycle.h"
#include "agent/bridge.h"
#include "agent/host_args.h"
#include "desktop/app_windows.h"
#include "desktop/worker_requests.h"

namespace mb {
namespace {

// The exit runs from the event loop after this request's answer has been
// written: a worker posts it, since the main thread would run it at once.
void after_answer(std::function<void()> step) {
  // The step is passed as a copy, so it is still here to run directly when no worker can be
  // started. The application then still exits, though without waiting for the answer.
  auto posted = fw::spawn(step);
  if (!posted) step();
}

HostReply done(Result<void> const& result) {
  if (!result) return unexpected(result.error());
  return json::Value(true);
}

// A path that cannot be resolved is answered with an error and never reaches the file manager.
HostReply reveal(json::Value const& args) {
  auto path = string_arg(args, "path");
  if (!path) return unexpected(Error{"Missing path"});
  auto canonical = canonical_path(*path);
  if (!canonical) return unexpected(std::move(canonical).error());
  return done(fw::reveal_item_in_dir(*canonical));
}

HostReply frontend_root(Bridge& bridge, json::Value const& args) {
  auto path = string_arg(args, "path");
  if (!path) return unexpected(Error{"Missing frontend root"});
  auto canonical = canonical_path(*path);
  if (!canonical) return unexpected(std::move(canonical).error());
  // Reached only with a resolved path, so a bad request leaves the previous root in use. The
  // frontend scheme reads the new root on its next request.
  bridge.set_frontend_root(std::move(*canonical));
  return json::Value(true);
}

HostReply open_external(json::Value const& args) {
  auto url = string_arg(args, "url");
  if (!url) return unexpected(Error{"Missing URL"});
  // The opener takes only http, https and mailto: an address may come from content.
  return done(fw::open_url(*url));
}

}  // namespace

// A row gives the name, the thread and the handler. The window rows must stay on Main, as their
// functions require it; the metrics, file dialogs and message box are on Blocking so that they do
// not hold up the main thread. Both dialog rows share one handler, and "surface" passes the
// argument text on to the main window as it came.
HostRequestTable desktop_host_requests() {
  using enum HostThread;
  return HostRequestTable{{
      {"quit", Main,
       [](HostCall const& call) -> HostReply {
         // Marked before the exit is posted, so the Bridge already knows of the quit when the exit
         // runs.
         call.bridge->set_quitting();
         // The app handle is copied into the step, because the call may be gone by the time it
         // runs.
         after_answer([app = call.app] { app.exit(0); });
         return json::Value(true);
       }},
      {"relaunch", Main,
       [](HostCall const& call) -> HostReply {
         // A relaunch also ends this process, so it sets the same mark before the restart is
         // posted.
         call.bridge->set_quitting();
         after_answer([app = call.app] { app.restart(); });
         return json::Value(true);
       }},
      {"reveal", Main, [](HostCall const& call) { return reveal(call.args); }},
      {"surface", Main,
       [](HostCall const& call) { return done(fw::emit_to(call.app, "main", kNativeSurfaceEvent, call.args_text)); },
       true},
      {"clipboard", Main,
       [](HostCall const& call) { return done(fw::write_clipboard_text(string_arg(call.args, "text").value_or(""))); }},
      {"update-ready", Main, [](HostCall const& call) { return answer_update_ready(*call.bridge, call.args); }},
      {"frontend-root", Main, [](HostCall const& call) { return frontend_root(*call.bridge, call.args); }},
      {"open-external", Main, [](HostCall const& call) { return open_external(call.args); }},
      {"window-create", Main, [](HostCall const& call) { return window_create(call.app, call.bridge, call.args); }},
      {"window-op", Main, [](HostCall const& call) { return window_op(call.app, call.args); }},
      {"window-geometry", Main, [](HostCall const& call) { return window_geometry(call.app, call.args); }},
      {"open-with-dialog", Main,
       [](HostCall const&) -> HostReply { return unexpected(Error{kNativePickerText}); }},
      {"memory", Blocking, answer_process_metrics},
      {"dialog-open", Blocking, answer_file_dialog},
      {"dialog-save", Blocking, answer_file_dialog},
      {"error-dialog", Blocking, answer_message_box},
  }};
}

// The table is built here and held through a shared pointer, so later lookups use this one
// instance.
void install_host_request_handlers(fw::AppHandle const& app) {
  app.manage(std::make_shared<HostRequestTable>(desktop_host_requests()));
}

}  // namespace mb
