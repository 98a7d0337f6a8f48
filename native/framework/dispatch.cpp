#include "framework/dispatch.h"

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace mb::fw {
namespace {

std::atomic<bool> g_main_known{false};
std::thread::id g_main_id;
std::atomic<bool> g_loop_ended{false};

// Tasks from other threads, in the order they were posted. One idle source
// serves all that are waiting: one wake-up of the loop per batch, not per task.
std::mutex g_posted_mutex;  // guards g_posted and g_source_attached; a leaf lock
std::deque<std::function<void()>> g_posted;
bool g_source_attached = false;

// Runs the tasks waiting when it starts. It may recurse: a task that waits in
// a nested loop (a clipboard read) lets the later ones run there, in order.
gboolean run_posted(gpointer) {
  std::size_t left;
  {
    std::lock_guard lock(g_posted_mutex);
    left = g_posted.size();
  }
  for (; left > 0; --left) {
    std::function<void()> task;
    {
      std::lock_guard lock(g_posted_mutex);
      if (g_posted.empty()) break;
      task = std::move(g_posted.front());
      g_posted.pop_front();
    }
    if (!g_loop_ended.load()) task();
  }
  std::lock_guard lock(g_posted_mutex);
  // More arrived meanwhile: another round, after the loop has seen its events.
  if (!g_posted.empty()) return G_SOURCE_CONTINUE;
  g_source_attached = false;
  return G_SOURCE_REMOVE;
}

void attach_source() {
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, run_posted, nullptr, nullptr);
  g_source_attach(source, g_main_context_default());  // the context holds its own reference
}

}  // namespace

bool is_main_thread() { return g_main_known.load() && std::this_thread::get_id() == g_main_id; }

Result<void> run_on_main(std::function<void()> fn) {
  if (g_loop_ended.load()) return unexpected(Error{kLoopEnded});
  if (is_main_thread()) {
    fn();
    return {};
  }
  bool attach = false;
  {
    std::lock_guard lock(g_posted_mutex);
    g_posted.push_back(std::move(fn));
    attach = !std::exchange(g_source_attached, true);
  }
  if (attach) attach_source();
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
