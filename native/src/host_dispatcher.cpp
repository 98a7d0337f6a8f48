/*
 * Performs the agent's main-thread host requests, choosing a helper by method name and turning its
 * outcome into a HostReply. install_host_request_handlers stores the performers as managed
 * application state, where the reader finds them, so it must run before requests can be served.
 * Quit and relaunch only schedule their step, so that their reply can go out first.
 */
#include "src/host_dispatcher.h"

#include <functional>
#include <utility>

#include "core/json_writer.h"
#include "framework/async_runtime.h"
#include "framework/clipboard.h"
#include "framework/events.h"
#include "framework/opener.h"
#include "src/agent_lifecycle.h"
#include "src/app_windows.h"
#include "src/bridge.h"
#include "src/canonical_path.h"
#include "src/host_args.h"
#include "src/worker_requests.h"

namespace mb {
namespace {

// The exit runs from the event loop after this request's answer has been
// written: a worker posts it, since the main thread would run it at once.
void after_answer(std::function<void()> step) {
  // step is not moved into the worker because the fallback still needs it. That fallback runs it
  // here at once, ahead of the answer, so the exit happens even when no worker can be had.
  auto posted = fw::spawn(step);
  if (!posted) step();
}

// A success that carries no value is answered with true.
HostReply done(Result<void> const& result) {
  if (!result) return unexpected(result.error());
  return json::Value(true);
}

HostReply reveal(json::Value const& args) {
  auto path = string_arg(args, "path");
  if (!path) return unexpected(Error{"Missing path"});
  // The path must exist to be resolved; otherwise the agent gets the error text and nothing is
  // revealed.
  auto canonical = canonical_path(*path);
  if (!canonical) return unexpected(Error{canonical.error().text()});
  return done(fw::reveal_item_in_dir(*canonical));
}

HostReply frontend_root(Bridge& bridge, json::Value const& args) {
  auto path = string_arg(args, "path");
  if (!path) return unexpected(Error{"Missing frontend root"});
  auto canonical = canonical_path(*path);
  if (!canonical) return unexpected(Error{canonical.error().text()});
  // Set only after the path has been resolved, so a failed request leaves the previous root in
  // place.
  bridge.frontend_root.set(std::move(*canonical));
  return json::Value(true);
}

HostReply open_external(json::Value const& args) {
  auto url = string_arg(args, "url");
  if (!url) return unexpected(Error{"Missing URL"});
  // The opener takes only http, https and mailto: an address may come from content.
  return done(fw::open_url(*url));
}

}  // namespace

HostReply handle_host_request(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                              std::string const& method, json::Value args) {
  if (method == "quit") {
    // The flag is raised before the exit is scheduled, so code that runs during shutdown already
    // sees it.
    bridge->quitting.store(true);
    after_answer([app] { app.exit(0); });
    return json::Value(true);
  }
  if (method == "relaunch") {
    bridge->quitting.store(true);
    after_answer([app] { app.restart(); });
    return json::Value(true);
  }
  if (method == "reveal") return reveal(args);
  if (method == "surface") return done(fw::emit_to(app, "main", kNativeSurfaceEvent, json::to_compact(args)));
  // A missing text is not an error here, unlike a missing path or URL: an empty string is written
  // instead.
  if (method == "clipboard") return done(fw::write_clipboard_text(string_arg(args, "text").value_or("")));
  if (method == "update-ready") return answer_update_ready(*bridge, args);
  if (method == "frontend-root") return frontend_root(*bridge, args);
  if (method == "open-external") return open_external(args);
  if (method == "window-create") return window_create(app, bridge, args);
  if (method == "window-op") return window_op(app, args);
  if (method == "window-geometry") return window_geometry(app, args);
  // The same wording the reader uses when no handler is installed.
  return unexpected(Error{unsupported_operation_text(method)});
}

HostRequestHandlers desktop_host_request_handlers() {
  return HostRequestHandlers{
      .handle_host_request = handle_host_request,
      .answer_process_metrics = answer_process_metrics,
      .answer_file_dialog = answer_file_dialog,
      .answer_message_box = answer_message_box,
  };
}

void install_host_request_handlers(fw::AppHandle const& app) {
  app.manage(std::make_shared<HostRequestHandlers>(desktop_host_request_handlers()));
}

}  // namespace mb
