#include "framework/dispatch.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace mb::fw {
namespace {

std::atomic<bool> g_main_known{false};
std::thread::id g_main_id;
std::atomic<bool> g_loop_ended{false};

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  if (!g_loop_ended.load()) (*task)();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool is_main_thread() { return g_main_known.load() && std::this_thread::get_id() == g_main_id; }

Result<void> run_on_main(std::function<void()> fn) {
  if (g_loop_ended.load()) return unexpected(Error{kLoopEnded});
  if (is_main_thread()) {
    fn();
    return {};
  }
  auto* task = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, task, free_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return {};
}

namespace detail {

void mark_main_thread() {
  g_main_id = std::this_thread::get_id();
  g_main_known.store(true);
}

void mark_loop_ended() { g_loop_ended.store(true); }

}  // namespace detail
}  // namespace mb::fw
