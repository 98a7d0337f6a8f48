// Custom URI schemes on WebKit web contexts, and the framework's own "app"
// scheme that serves the application's pages from the embedded asset table.
#include "framework/uri_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "framework/app_core.h"
#include "framework/dispatch.h"

namespace mb::fw {

// One request's answer, shared by the copies of its responder. `answered` decides who may finish
// it; the destructor runs when the last copy goes, on whatever thread that happens.
struct SchemeResponder::State {
  GPtr<WebKitURISchemeRequest> request;  // released on the main thread only
  std::atomic<bool> answered{false};

  ~State() {
    // exchange() returns the old value: false means nobody answered, so the 500 goes out. After an
    // answer finish() has already taken the request, and release() returns at once.
    if (!answered.exchange(true)) finish(SchemeResponse{500, {}, "the scheme handler gave no response"});
    else release();
  }

  void finish(SchemeResponse response) {
    // Ownership leaves the State here, because the State may be gone before the main thread runs
    // the closure, which takes the reference back.
    auto* request_ptr = request.release();
    auto done = run_on_main([request_ptr, response = std::move(response)]() mutable {
      GPtr<WebKitURISchemeRequest> owned(request_ptr);
      // g_bytes_new() copies the body, so the stream stays readable after the closure and its
      // `response` are destroyed.
      g_autoptr(GBytes) bytes = g_bytes_new(response.body.data(), response.body.size());
      GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
      GPtr<WebKitURISchemeResponse> answer(
          webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
      webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
      g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (auto const& [name, value] : response.headers) {
        // Appending keeps repeated names as separate headers. The comparison below ignores case,
        // so "content-type" sets the response's type too.
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
          webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(answer.get(), g_steal_pointer(&headers));  // takes the headers
      webkit_uri_scheme_request_finish_with_response(owned.get(), answer.get());
    });
    // After the loop has ended nobody waits for the answer; the request leaks
    // rather than being released off the main thread.
    (void)done;
  }

  void release() {
    auto* request_ptr = request.release();
    if (!request_ptr) return;
    // Not run once the loop has ended: the request leaks, as in finish().
    (void)run_on_main([request_ptr] { GPtr<WebKitURISchemeRequest> owned(request_ptr); });
  }
};

SchemeResponder::SchemeResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}

void SchemeResponder::respond(SchemeResponse response) const {
  // The first caller flips false to true and goes on; a later one sees true, and its response is
  // dropped.
  if (state_->answered.exchange(true)) return;
  state_->finish(std::move(response));
}

namespace {

// What one scheme in one web context needs to answer. WebKit holds it and frees it through
// free_binding(); `core` is borrowed and must stay valid while requests can arrive.
struct SchemeBinding {
  AppCore* core;
  UriSchemeHandler handler;  // empty: the framework's own pages
};

// Reads the label that create_window() puts on each webview; empty when the request has no webview
// or the webview no label.
std::string label_of(WebKitWebView* webview) {
  if (!webview) return {};
  auto* label = static_cast<char const*>(g_object_get_data(G_OBJECT(webview), "mb-label"));
  return label ? label : "";
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  SchemeRequest info{.uri = webkit_uri_scheme_request_get_uri(request),
                     .method = webkit_uri_scheme_request_get_http_method(request)
                                   ? webkit_uri_scheme_request_get_http_method(request)
                                   : "GET",
                     .webview_label = label_of(webkit_uri_scheme_request_get_web_view(request))};
  auto state = std::make_shared<SchemeResponder::State>();
  // WebKit only lends the request for this call, while the answer may come later, so the state
  // takes its own reference.
  state->request = g_ref(request);
  SchemeResponder responder(std::move(state));
  if (!binding->handler) {
    auto page = context::serve_app_asset(binding->core->context.assets, info.uri, kAppOrigin);
    SchemeResponse response{.status = page.status, .headers = {}, .body = std::string(page.body.begin(), page.body.end())};
    if (!page.content_type.empty()) response.headers.emplace_back("Content-Type", page.content_type);
    responder.respond(std::move(response));
    return;
  }
  // The handler may keep the responder and answer after returning. If it drops it unused, ~State()
  // answers with 500.
  binding->handler(binding->core->handle(), std::move(info), std::move(responder));
}

void free_binding(gpointer data) { delete static_cast<SchemeBinding*>(data); }

// Gives each scheme its own heap-allocated binding, owned by the registration. The secure and CORS
// marks are set on this context's security manager, so every new context needs them again.
void register_one(AppCore& core, WebKitWebContext* web_context, char const* scheme, UriSchemeHandler handler) {
  webkit_web_context_register_uri_scheme(web_context, scheme, on_scheme_request,
                                         new SchemeBinding{&core, std::move(handler)}, free_binding);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace

// Handlers are copied into the bindings, so a later change to core.schemes does not reach a
// context that is already set up.
void register_schemes(AppCore& core, WebKitWebContext* web_context) {
  register_one(core, web_context, kAppScheme, {});
  for (auto const& [scheme, handler] : core.schemes) register_one(core, web_context, scheme.c_str(), handler);
}

GPtr<WebKitWebContext> make_web_context(AppCore& core, WindowOptions const& options) {
  // Windows with no storage wish of their own share the application's context; the caller gets its
  // own reference. Without a shared context yet, a default one is made below, and storing it is
  // left to the caller.
  if (core.web_context && !options.incognito && !options.data_directory) return g_ref(core.web_context.get());
  GPtr<WebKitWebsiteDataManager> data;
  // Incognito wins when both options are set: the data directory is then ignored.
  if (options.incognito) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else if (options.data_directory) {
    auto dir = options.data_directory->string();
    // The cache lies inside the window's directory: /data/a gets /data/a/cache.
    auto cache = (*options.data_directory / "cache").string();
    data.reset(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        dir.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
  }
  GPtr<WebKitWebContext> web_context(data ? webkit_web_context_new_with_website_data_manager(data.get())
                                          : webkit_web_context_new());
  register_schemes(core, web_context.get());
  return web_context;
}

}  // namespace mb::fw
