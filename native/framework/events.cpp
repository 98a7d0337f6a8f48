#include "framework/events.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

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

// Main thread: the large event in the engine's hands is gone from them; a
// page's next large one may have waited for that.
void pump_all(AppCore& core) {
  std::vector<std::shared_ptr<Window::Impl>> windows;
  {
    std::lock_guard guard(core.windows_mutex);
    for (auto const& [label, impl] : core.windows) windows.push_back(impl);
  }
  for (auto const& impl : windows) pump(impl);
}

// A large event handed to a page, until the stall time after the engine took it.
struct EngineHold {
  std::weak_ptr<Window::Impl> impl;
  std::uint64_t number;
};

gboolean engine_settled(gpointer data) {
  auto const& hold = *static_cast<EngineHold*>(data);
  auto impl = hold.impl.lock();
  if (!impl) return G_SOURCE_REMOVE;
  auto core = impl->app.lock();
  if (core && core->page_events.engine_done(impl->page_events, hold.number)) pump_all(*core);
  return G_SOURCE_REMOVE;
}

void report_dropped(Window::Impl const& impl, std::uint64_t dropped) {
  if (dropped) std::fprintf(stderr, "%s\n", dropped_events_text(impl.label, dropped).c_str());
}

// One event handed to a page, until the page has run it.
struct Delivery {
  std::weak_ptr<Window::Impl> impl;
  std::uint64_t document;
  std::size_t cost;
  std::uint64_t number;  // in the order handed to the page
};

// Main thread: the page has run the event, or failed to (its web process
// gone, its document replaced): the next ones go.
void delivered(GObject* webview, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> const delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  bool run = false;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(webview), result, &error)) {
    // The page's dispatcher answers true only in the document the event was for.
    run = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    g_object_unref(value);
  }
  std::unique_ptr<GError, decltype(&g_error_free)> const failed(error, g_error_free);
  auto impl = delivery->impl.lock();
  // A window that is gone has counted its events already.
  if (!impl || !impl->webview) return;
  auto core = impl->app.lock();
  if (!core) return;
  // The web engine's own word on an event its current document could not
  // take. One for a document that is gone is only counted, and so is a call
  // that got no answer: the dispatcher always answers, so its document or
  // web process went first, whether or not the host has heard so yet.
  bool const cut_off = failed && g_error_matches(failed.get(), WEBKIT_JAVASCRIPT_ERROR,
                                                 WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT);
  if (failed && !cut_off && core->page_events.document(impl->page_events) == delivery->document) {
    std::fprintf(stderr, "%s\n", event_not_run_text(impl->label, failed->message).c_str());
  }
  report_dropped(*impl, core->page_events.ran(impl->page_events, delivery->document, delivery->cost, run,
                                                     delivery->number));
  pump(impl);
  if (core->page_events.engine_done(impl->page_events, delivery->number)) pump_all(*core);
}

// The payload as a string argument without a copy of its own: a large one
// exists once in the host. Its text is valid UTF-8 (checked when emitted)
// and ends in the string's NUL.
GVariant* payload_variant(PageEventQueue::Shared const& shared) {
  std::string const& text = shared->payload;
  GBytes* bytes = g_bytes_new_with_free_func(text.c_str(), text.size() + 1,
                                             [](gpointer held) { delete static_cast<PageEventQueue::Shared*>(held); },
                                             new PageEventQueue::Shared(shared));
  GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return variant;
}

// Main thread: hands the event to the page's dispatcher with the payload as a
// string argument, so nothing is spliced into script text; `page_document`
// names the document it is for.
void deliver(std::shared_ptr<Window::Impl> const& target, PageEventQueue::Shared const& shared,
             std::string const& page_document, std::uint64_t document, std::uint64_t number) {
  PageEvent const& event = *shared;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "p", payload_variant(shared));
  g_variant_builder_add(&args, "{sv}", "d", g_variant_new_string(page_document.c_str()));
  static constexpr char kBody[] = "return !!(window.__MARROWBAY_EVENT__ && window.__MARROWBAY_EVENT__(e, p, d));";
  GVariantPtr arguments = g_variant_owned(g_variant_builder_end(&args));
  std::size_t const cost = PageEventQueue::cost_of(event);
  webkit_web_view_call_async_javascript_function(target->webview, kBody, -1, arguments.get(), nullptr, nullptr,
                                                 nullptr, delivered, new Delivery{target, document, cost, number});
  auto core = target->app.lock();
  if (!core || cost < core->page_events.limits().large_bytes) return;
  // The engine goes on copying it after the call (measured: about half a
  // second); a page that does not run it never says when it is done.
  auto const stall = std::chrono::duration_cast<std::chrono::milliseconds>(core->page_events.limits().stall);
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(stall.count()), engine_settled,
                     new EngineHold{target, number}, [](gpointer data) { delete static_cast<EngineHold*>(data); });
}

// Main thread: hands the page what it may take now. A page that does not run
// them (a dialog open, a script in a loop) holds only a few calls in WebKit;
// the rest wait in its own queue, within the budget all pages share.
void pump(std::shared_ptr<Window::Impl> const& target) {
  if (!target->webview) return;
  auto core = target->app.lock();
  if (!core) return;
  HandOff handed = core->page_events.take(target->page_events);
  if (handed.events.empty()) return;
  std::string page_document;
  {
    std::lock_guard guard(target->listen_mutex);
    page_document = target->document;
  }
  std::uint64_t number = handed.first;
  for (auto const& event : handed.events) deliver(target, event, page_document, handed.document, number++);
}

// A window's count for its gone documents, told once their stall time is over.
struct StaleCount {
  std::weak_ptr<AppCore> app;
  std::string label;
};

gboolean tell_stale_later(gpointer data) {
  auto const& stale = *static_cast<StaleCount*>(data);
  auto core = stale.app.lock();
  if (!core) return G_SOURCE_REMOVE;
  std::shared_ptr<Window::Impl> impl;
  {
    std::lock_guard guard(core->windows_mutex);
    if (auto found = core->windows.find(stale.label); found != core->windows.end()) impl = found->second;
  }
  if (impl) report_dropped(*impl, core->page_events.tell_stale(impl->page_events));
  return G_SOURCE_REMOVE;
}

Result<void> emit_filtered(AppHandle const& app, std::optional<std::string_view> label, std::string_view event,
                           std::string payload, EventClass kind, Pace pace, std::uint64_t source = 0) {
  if (!is_valid_event_name(event)) return unexpected(Error{"invalid event name `" + std::string(event) + "`"});
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr) ||
      payload.find('\0') != std::string::npos)
    return unexpected(Error{"event payload is not valid JSON text"});
  // The main thread never waits: the pages it would wait for run there.
  if (is_main_thread()) pace = Pace::never_wait;
  auto& hub = app.core()->page_events;
  struct Target {
    std::shared_ptr<Window::Impl> impl;
    std::uint64_t document;
  };
  std::vector<Target> targets;
  for (auto const& window : app.windows()) {
    if (label && window.label() != *label) continue;
    // The document first: one that listens after it is replaced is not sent
    // what was meant for the old one.
    std::uint64_t const document = hub.document(window.impl()->page_events);
    if (listens(*window.impl(), event)) targets.push_back({window.impl(), document});
  }
  if (targets.empty()) return {};
  auto shared = std::make_shared<PageEvent const>(PageEvent{std::string(event), std::move(payload)});
  for (auto const& target : targets) {
    auto const pushed = hub.push(target.impl->page_events, target.document, shared, kind, pace, source);
    if (pushed.pump) (void)run_on_main([impl = target.impl] { pump(impl); });
    if (pushed.passing && pace == Pace::wait) hub.passed(source);
  }
  return {};
}

}  // namespace

Result<void> emit(AppHandle const& app, std::string_view event, std::string payload_json, EventClass kind) {
  return emit_filtered(app, std::nullopt, event, std::move(payload_json), kind, Pace::never_wait);
}

Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event, std::string payload_json,
                     Pace pace, std::uint64_t source) {
  return emit_filtered(app, label, event, std::move(payload_json), EventClass::ordinary, pace, source);
}

void end_event_source(AppHandle const& app, std::uint64_t source) { app.core()->page_events.end_source(source); }

void begin_event_source(AppHandle const& app, std::uint64_t source) {
  auto& hub = app.core()->page_events;
  hub.begin_source(source);
  for (auto const& window : app.windows()) report_dropped(*window.impl(), hub.drop_ended_sources(window.impl()->page_events));
}

void start_page_events(Window::Impl& impl) {
  if (auto core = impl.app.lock()) core->page_events.attach(impl.page_events);
}

void forget_page_events(Window::Impl& impl) {
  auto core = impl.app.lock();
  if (!core) return;
  report_dropped(impl, core->page_events.detach(impl.page_events));
  // Its large event, if the engine had it, no longer holds up the others'.
  (void)post_to_main([app = impl.app] {
    if (auto alive = app.lock()) pump_all(*alive);
  });
}

void forget_page_document(Window::Impl& impl) {
  {
    std::lock_guard guard(impl.listen_mutex);
    impl.listening.clear();
    impl.document.clear();
  }
  auto core = impl.app.lock();
  if (!core) return;
  auto& hub = core->page_events;
  if (std::uint64_t const told = hub.forget_document(impl.page_events)) return report_dropped(impl, told);
  // A call handed to a gone document may never come back (its web process
  // hung): the count is told within the stall time all the same.
  auto const stall = std::chrono::duration_cast<std::chrono::milliseconds>(hub.limits().stall);
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(stall.count()), tell_stale_later,
                     new StaleCount{impl.app, impl.label}, [](gpointer data) { delete static_cast<StaleCount*>(data); });
}

void pause_page_events(Window::Impl& impl) {
  if (auto core = impl.app.lock()) core->page_events.dialog_opened(impl.page_events);
}

void note_page_events_begun(Window::Impl& impl, std::string_view document, std::uint64_t count) {
  {
    // Only the listening document speaks for itself: an older one's word
    // comes too late, and a page that never listened was handed nothing.
    std::lock_guard guard(impl.listen_mutex);
    if (impl.document.empty() || impl.document != document) return;
  }
  if (auto core = impl.app.lock()) core->page_events.began(impl.page_events, count);
}

void resume_page_events(Window::Impl& impl) {
  auto core = impl.app.lock();
  if (!core) return;
  core->page_events.resumed(impl.page_events);
  // What it kept back while the dialog was open goes now.
  std::shared_ptr<Window::Impl> window;
  {
    std::lock_guard guard(core->windows_mutex);
    if (auto found = core->windows.find(impl.label); found != core->windows.end()) window = found->second;
  }
  if (window.get() == &impl) pump(window);
}

}  // namespace mb::fw
