#include "framework/events.h"

#include <webkit2/webkit2.h>

#include "framework/app_core.h"
#include "framework/dispatch.h"
#include "framework/gobject_ptr.h"
#include "framework/window_impl.h"

namespace mb::fw {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

namespace {

bool listens(Window::Impl& impl, std::string_view event) {
  std::lock_guard guard(impl.listen_mutex);
  auto found = impl.listening.find(event);
  return found != impl.listening.end() && !found->second.empty();
}

// Main thread: hands the event to the page's dispatcher with the payload as a
// string argument, so nothing is spliced into script text.
void deliver(Window::Impl& impl, std::string const& event, std::string const& payload) {
  if (!impl.webview) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(payload.c_str()));
  static constexpr char kBody[] = "window.__MARROWBAY_EVENT__ && window.__MARROWBAY_EVENT__(e, p);";
  GVariantPtr arguments = g_variant_owned(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(impl.webview, kBody, -1, arguments.get(), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

Result<void> emit_filtered(AppHandle const& app, std::optional<std::string_view> label, std::string_view event,
                           std::string payload) {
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
  return run_on_main([targets = std::move(targets), name = std::string(event), payload = std::move(payload)] {
    for (auto const& impl : targets) deliver(*impl, name, payload);
  });
}

}  // namespace

Result<void> emit(AppHandle const& app, std::string_view event, std::string payload_json) {
  return emit_filtered(app, std::nullopt, event, std::move(payload_json));
}

Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event, std::string payload_json) {
  return emit_filtered(app, label, event, std::move(payload_json));
}

}  // namespace mb::fw
