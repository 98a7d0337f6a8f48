#include "framework/events.h"

#include <webkit2/webkit2.h>

#include <cstdio>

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

void pump(std::shared_ptr<Window::Impl> const& target);

// One event handed to a page, until the page has run it.
struct Delivery {
  std::weak_ptr<Window::Impl> impl;
  std::size_t cost;
};

// Main thread: the page has run the event (or failed to): the next ones go.
void delivered(GObject* webview, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> const delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(webview), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  auto impl = delivery->impl.lock();
  // A window that is gone has forgotten its events already.
  if (!impl || !impl->webview) return;
  if (std::uint64_t const dropped = impl->page_events.ran(delivery->cost))
    std::fprintf(stderr, "%s\n", dropped_events_text(impl->label, dropped).c_str());
  pump(impl);
}

// Main thread: hands the event to the page's dispatcher with the payload as a
// string argument, so nothing is spliced into script text.
void deliver(std::shared_ptr<Window::Impl> const& target, PageEvent const& event) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(event.payload.c_str()));
  static constexpr char kBody[] = "window.__MARROWBAY_EVENT__ && window.__MARROWBAY_EVENT__(e, p);";
  GVariantPtr arguments = g_variant_owned(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(target->webview, kBody, -1, arguments.get(), nullptr, nullptr,
                                                 nullptr, delivered,
                                                 new Delivery{target, PageEventQueue::cost_of(event)});
}

// Main thread: hands the page what it may take now. A page that does not run
// them (a dialog open, a script in a loop) holds only a few calls in WebKit;
// the rest wait in its own bounded queue.
void pump(std::shared_ptr<Window::Impl> const& target) {
  while (target->webview) {
    auto next = target->page_events.take();
    if (!next) return;
    deliver(target, *next);
  }
}

Result<void> emit_filtered(AppHandle const& app, std::optional<std::string_view> label, std::string_view event,
                           std::string payload, EventClass kind, FlowTicket ticket = {}) {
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
  auto shared = std::make_shared<PageEvent const>(PageEvent{std::string(event), std::move(payload)});
  // The ticket goes with the task, once the event waits at its pages.
  return run_on_main([targets = std::move(targets), shared = std::move(shared), kind, ticket = std::move(ticket)] {
    for (auto const& impl : targets) {
      if (!impl->webview) continue;
      impl->page_events.push(shared, kind);
      pump(impl);
    }
  });
}

}  // namespace

Result<void> emit(AppHandle const& app, std::string_view event, std::string payload_json, EventClass kind) {
  return emit_filtered(app, std::nullopt, event, std::move(payload_json), kind);
}

Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event, std::string payload_json) {
  return emit_filtered(app, label, event, std::move(payload_json), EventClass::ordinary);
}

Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event, std::string payload_json,
                     FlowTicket ticket) {
  return emit_filtered(app, label, event, std::move(payload_json), EventClass::ordinary, std::move(ticket));
}

void forget_page_events(Window::Impl& impl) {
  if (std::uint64_t const dropped = impl.page_events.clear())
    std::fprintf(stderr, "%s\n", dropped_events_text(impl.label, dropped).c_str());
}

}  // namespace mb::fw
