#include "framework/dispatch.h"

#include <gdk/gdk.h>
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

// Tasks from other threads, in the order they were posted. One source,
// attached once, serves them all: a post to an empty queue wakes the loop
// and arms the overdue slice (below), later ones join the same batch.
std::mutex g_posted_mutex;  // guards g_posted; a leaf lock
std::deque<std::function<void()>> g_posted;
std::atomic<bool> g_has_posted{false};  // g_posted is not empty; read by the loop without the lock
std::once_flag g_source_once;

// A run gives the loop back after this long, so sources of higher priority
// (an end signal, input, a frame) never wait behind a long queue.
constexpr gint64 kRunSliceMicros = 10'000;

// Below the toolkit's layout and redraw, and WebKit's own dispatch: a queue
// that stays full never keeps a window from painting, and other idle work
// shares the iterations with it.
constexpr gint kPostedPriority = G_PRIORITY_DEFAULT_IDLE;
static_assert(kPostedPriority > GDK_PRIORITY_REDRAW);

// But a source above it that never stops being ready (WebKit's dispatch
// under a page's flood of calls) would hold posted work for as long as the
// flood lasts. So tasks that have waited this long get a slice of their
// own at the priority of input, ahead of WebKit and redraw; the next such
// slice comes no sooner than this long after, so that in the meantime those
// sources have the loop.
constexpr gint64 kLongestWaitMicros = 20'000;
constexpr gint kOverduePriority = G_PRIORITY_DEFAULT;
static_assert(kOverduePriority < GDK_PRIORITY_REDRAW && kOverduePriority < G_PRIORITY_HIGH_IDLE);

GSource* g_overdue_source = nullptr;  // set once, before the first post; the context holds it
// The overdue slice has a ready time. Set by the first post that finds it
// unset, cleared by the slice that finds nothing waiting: a steady stream of
// posts (page calls answered one by one) sets it once, not once per post,
// since each setting wakes the loop.
std::atomic<bool> g_overdue_armed{false};

// Any thread: the overdue slice comes kLongestWaitMicros from now.
void arm_overdue() { g_source_set_ready_time(g_overdue_source, g_get_monotonic_time() + kLongestWaitMicros); }

// Any thread, after a post: arms the slice unless it is armed.
void arm_overdue_once() {
  if (!g_overdue_armed.exchange(true)) arm_overdue();
}

// Runs the tasks waiting when it starts, for one slice at most; the rest
// stay for the next iteration, in order. It may recurse: a task that waits
// in a nested loop (a clipboard read) lets the later ones run there, in order.
void run_posted() {
  std::size_t left;
  {
    std::lock_guard lock(g_posted_mutex);
    left = g_posted.size();
  }
  gint64 const until = g_get_monotonic_time() + kRunSliceMicros;
  for (; left > 0 && g_get_monotonic_time() < until; --left) {
    std::function<void()> task;
    {
      std::lock_guard lock(g_posted_mutex);
      if (g_posted.empty()) break;
      task = std::move(g_posted.front());
      g_posted.pop_front();
      g_has_posted.store(!g_posted.empty());
    }
    if (!g_loop_ended.load()) task();
  }
}

// Ready while tasks wait: what arrived during a run goes in the next
// iteration, after the loop has seen its events.
gboolean posted_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return g_has_posted.load();
}

gboolean posted_check(GSource*) { return g_has_posted.load(); }

gboolean posted_dispatch(GSource*, GSourceFunc, gpointer) {
  run_posted();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_posted_funcs = {posted_prepare, posted_check, posted_dispatch, nullptr, nullptr, nullptr};

// Ready at its ready time, which the first post sets.
gboolean overdue_dispatch(GSource*, GSourceFunc, gpointer) {
  run_posted();
  if (g_has_posted.load()) {
    arm_overdue();
    return G_SOURCE_CONTINUE;
  }
  g_source_set_ready_time(g_overdue_source, -1);
  g_overdue_armed.store(false);
  // A post since the test above found it still armed and left it.
  if (g_has_posted.load()) arm_overdue_once();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_overdue_funcs = {nullptr, nullptr, overdue_dispatch, nullptr, nullptr, nullptr};

GSource* make_source(GSourceFuncs* funcs, gint priority, char const* name) {
  GSource* source = g_source_new(funcs, sizeof(GSource));
  g_source_set_priority(source, priority);
  g_source_set_can_recurse(source, TRUE);
  g_source_set_name(source, name);
  g_source_attach(source, g_main_context_default());
  return source;
}

void attach_source() {
  // The context holds its own references; the overdue one stays known for its ready time.
  g_source_unref(make_source(&g_posted_funcs, kPostedPriority, "mb-run-on-main"));
  g_overdue_source = make_source(&g_overdue_funcs, kOverduePriority, "mb-run-on-main-overdue");
}

}  // namespace

bool is_main_thread() { return g_main_known.load() && std::this_thread::get_id() == g_main_id; }

Result<void> run_on_main(std::function<void()> fn) {
  if (g_loop_ended.load()) return unexpected(Error{kLoopEnded});
  if (is_main_thread()) {
    fn();
    return {};
  }
  return post_to_main(std::move(fn));
}

Result<void> post_to_main(std::function<void()> fn) {
  std::call_once(g_source_once, attach_source);
  bool wake = false;
  {
    std::lock_guard lock(g_posted_mutex);
    // Tested again under the lock: a task queued after the end would never go.
    if (g_loop_ended.load()) return unexpected(Error{kLoopEnded});
    wake = g_posted.empty();
    g_posted.push_back(std::move(fn));
    g_has_posted.store(true);
  }
  // One wake-up per batch: the loop runs all that waits once it is up, or
  // gives it an overdue slice of its own.
  if (wake) {
    arm_overdue_once();
    g_main_context_wakeup(g_main_context_default());
  }
  return {};
}

namespace detail {

void mark_main_thread() {
  g_main_id = std::this_thread::get_id();
  g_main_known.store(true);
}

void mark_loop_ended() {
  // What waits will never run: let it go now, so that whoever waits on it
  // (a run_on_main_sync caller, a producer held up by a FlowGate) goes on.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(g_posted_mutex);
    g_loop_ended.store(true);
    dropped.swap(g_posted);
    g_has_posted.store(false);
  }
}

}  // namespace detail
}  // namespace mb::fw
