#include "framework/events.h"

#include <webkit2/webkit2.h>

#include "core/unicode.h"
#include "framework/app_core.h"
#include "framework/dispatch.h"
#include "framework/gobject_ptr.h"
#include "framework/window_impl.h"

namespace mb::fw {

bool is_valid_event_name(std::string_view name) { return is_letters_digits_or(name, "-/:_"); }

namespace {

bool listens(Window::Impl& impl, std::string_view event) {
  std::lock_guard guard(impl.listen_mutex);
  auto found = impl.listening.find(event);
  return found != impl.listening.end() && !found->second.empty();
}

struct Delivery {
  std::weak_ptr<Window::Impl> impl;
  std::uint64_t id;
};

// Main thread: the page has run the event (or failed to): its ticket goes.
void delivered(GObject* webview, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> const delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(webview), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  if (auto impl = delivery->impl.lock()) impl->delivering.erase(delivery->id);
}

// Main thread: hands the event to the page's dispatcher with the payload as a
// string argument, so nothing is spliced into script text. The ticket stays
// until the page has run it: a page that falls behind holds up its producer
// rather than a queue in the web process's channel.
void deliver(std::shared_ptr<Window::Impl> const& target, std::string const& event, std::string const& payload,
             FlowTicket const& ticket) {
  Window::Impl& impl = *target;
  if (!impl.webview) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(payload.c_str()));
  static constexpr char kBody[] = "window.__MARROWBAY_EVENT__ && window.__MARROWBAY_EVENT__(e, p);";
  GVariantPtr arguments = g_variant_owned(g_variant_builder_end(&args));
  std::uint64_t const id = ++impl.last_delivery;
  impl.delivering.emplace(id, ticket);
  webkit_web_view_call_async_javascript_function(impl.webview, kBody, -1, arguments.get(), nullptr, nullptr, nullptr,
                                                 delivered, new Delivery{target, id});
}

Result<void> emit_filtered(AppHandle const& app, std::optional<std::string_view> label, std::string_view event,
                           std::string payload, FlowTicket ticket = {}) {
  if (!is_valid_event_name(event)) return unexpected(Error{"invalid event name `" + std::string(event) + "`"});
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr) ||
      payload.find('\0') != std::string::npos)
    return unexpected(Error{"event payload is not valid JSON text"});
  std::vector<std::shared_ptr<Window::Impl>> targets;
  for (auto const& window : app.windows()) {
    if (label && window.label() != *label) continue;
    if (listens(*window.impl(), event)) targets.push_back(window.impl());
  }
  if (targets.empty()) return {};
  return run_on_main([targets = std::move(targets), name = std::string(event), payload = std::move(payload),
                      ticket = std::move(ticket)] {
    for (auto const& impl : targets) deliver(impl, name, payload, ticket);
  });
}

}  // namespace

Result<void> emit(AppHandle const& app, std::string_view event, std::string payload_json) {
  return emit_filtered(app, std::nullopt, event, std::move(payload_json));
}

Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event, std::string payload_json) {
  return emit_filtered(app, label, event, std::move(payload_json));
}

Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event, std::string payload_json,
                     FlowTicket ticket) {
  return emit_filtered(app, label, event, std::move(payload_json), std::move(ticket));
}

}  // namespace mb::fw
