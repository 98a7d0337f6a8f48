#include "framework/page_reload.h"

#include <cstdio>
#include <string>

#include "framework/descriptor_reserve.h"
#include "framework/script_dialogs.h"
#include "framework/task_reserve.h"

namespace mb::fw {
namespace {

// How often a load that waits for room looks again: a page comes back within
// this of the room.
constexpr guint kRoomCheckMs = 500;
// An ended web process's tasks go within moments: a load refused for longer
// than this waits for room that something else holds, and is said.
constexpr gint64 kSayAfterUs = 2 * G_USEC_PER_SEC;

// A new document in a new web process, while the reserves allow one.
Result<void> load_in_new_process(Window::Impl& impl) {
  MB_TRY(keep_web_process_room("reload window"));
  promise_web_process(impl);
  // Left until the new document commits: should its process stop answering
  // before then, it is replaced too.
  leave_page_dialogs(impl);
  webkit_web_view_reload(impl.webview);
  return {};
}

gboolean on_room_check(gpointer data) {
  auto& impl = *static_cast<Window::Impl*>(data);
  auto loaded = load_in_new_process(impl);
  if (!loaded) {
    if (!impl.reload_said && g_get_monotonic_time() - impl.reload_waits_since >= kSayAfterUs) {
      impl.reload_said = true;
      std::fprintf(stderr,
                   "The window `%s` is not reloaded yet (%s): its page loads as soon as there is room for a web "
                   "process.\n",
                   impl.label.c_str(), loaded.error().text().c_str());
    }
    return G_SOURCE_CONTINUE;
  }
  if (impl.reload_said)
    std::fprintf(stderr, "The window `%s` is reloaded now that there is room for a web process.\n",
                 impl.label.c_str());
  impl.waiting_reload.reset();
  return G_SOURCE_REMOVE;
}

// The page loads once a new web process fits: now, or at a later look.
void load_when_room(Window::Impl& impl) {
  if (impl.waiting_reload || load_in_new_process(impl)) return;
  impl.reload_waits_since = g_get_monotonic_time();
  impl.reload_said = false;
  GSource* source = g_timeout_source_new(kRoomCheckMs);
  g_source_set_callback(source, on_room_check, &impl, nullptr);
  g_source_attach(source, nullptr);
  impl.waiting_reload.reset(source);
}

// Ended first: the tasks it frees count for the new one once they are gone,
// which the first look or a later one sees.
void replace_web_process(Window::Impl& impl) {
  webkit_web_view_terminate_web_process(impl.webview);
  impl.web_process_ended = true;
  load_when_room(impl);
}

// A page being left whose web process stops answering would keep its old
// document for good.
void on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
  auto& impl = *static_cast<Window::Impl*>(data);
  if (!impl.leaving || !impl.webview || impl.waiting_reload) return;
  if (!webkit_web_view_get_is_web_process_responsive(impl.webview)) replace_web_process(impl);
}

}  // namespace

// A web process starts only while it leaves both reserves free: past either
// limit WebKit aborts the whole host instead of failing the one page.
Result<void> keep_web_process_room(std::string_view doing) {
  MB_TRY(keep_descriptor_reserve(doing));
  return keep_task_reserve(doing, kWebProcessTasks, kWindowTaskReserve);
}

void settle_web_process(Window::Impl& impl) {
  settle_descriptors(std::exchange(impl.promised_descriptors, 0));
  settle_tasks(std::exchange(impl.promised_tasks, 0));
}

// Counted from right before its load, so that windows made one right after
// another are not all let through by the same count.
void promise_web_process(Window::Impl& impl) {
  settle_web_process(impl);
  impl.promised_descriptors = kStartingWindowDescriptors;
  promise_descriptors(kStartingWindowDescriptors);
  impl.promised_tasks = kWebProcessTasks;
  promise_tasks(kWebProcessTasks);
  impl.web_process_ended = false;
}

Result<void> reload_page(Window::Impl& impl) {
  // Its page loads as soon as there is room: this reload is that one.
  if (impl.waiting_reload) return {};
  // Nothing to end: refused at once while there is no room.
  if (impl.web_process_ended) return load_in_new_process(impl);
  if (!webkit_web_view_get_is_web_process_responsive(impl.webview)) {
    replace_web_process(impl);
    return {};
  }
  // A page held in a dialog would hold the load.
  leave_page_dialogs(impl);
  webkit_web_view_reload(impl.webview);
  return {};
}

void watch_page_responsiveness(Window::Impl& impl) {
  g_signal_connect(impl.webview, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), &impl);
}

void forget_waiting_reload(Window::Impl& impl) { impl.waiting_reload.reset(); }

}  // namespace mb::fw
