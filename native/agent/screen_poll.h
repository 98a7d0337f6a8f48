// The screen poll of one agent service: a thread that wakes every 500 ms
// (50 ms while a pet window is visible) and posts a probe to the main thread,
// which sends new monitor layouts and, while a pet is visible, the cursor,
// through the Bridge's one input queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/json_value.h"
#include "framework/app_handle.h"

namespace mb {

class Bridge;

inline constexpr std::chrono::milliseconds kFastPollInterval{50};
inline constexpr std::chrono::milliseconds kSlowPollInterval{500};
inline constexpr std::chrono::seconds kMonitorReadAge{5};

struct MonitorRect {
  double x = 0, y = 0, width = 0, height = 0, scale = 1;  // physical pixels
};

struct ScreenCache {
  std::optional<std::chrono::steady_clock::time_point> last_monitor_read;
  json::Value last_sent_monitors;  // null until a layout was queued
  std::vector<MonitorRect> monitor_rects;
};

struct ScreenPollState {
  std::atomic<bool> fast_poll{false};
  std::atomic<bool> probe_pending{false};
  std::mutex cache_mutex;  // leaf; guards cache
  ScreenCache cache;
};

// What a probe reads on the main thread; replaceable in tests.
struct ScreenReadings {
  std::function<json::Value()> layout;  // the DisplayLayout
  std::function<std::vector<MonitorRect>()> monitor_rects;
  std::function<std::optional<std::pair<double, double>>()> cursor;  // physical pixels
};

// {"x","y"}: the point divided by the scale of the first rectangle holding
// it (1 when none does); a non-finite quotient is null.
json::Value logical_cursor(double x, double y, std::vector<MonitorRect> const& rects);

// One probe's work on the cache: reads the monitors when due, the cursor when
// a pet is visible, and hands a message with either to `send`.
void run_screen_probe(ScreenCache& cache, bool pet_visible, std::chrono::steady_clock::time_point now,
                      ScreenReadings const& readings, std::function<bool(json::Value)> const& send);

// Main thread: whether any window labelled "pet-..." is shown.
bool pet_window_visible(fw::AppHandle const& app);

// The readings from the framework (main thread).
ScreenReadings framework_screen_readings(fw::AppHandle const& app);

// Sends one "screen" message through the Bridge while `generation` is the
// current connection's; false when it is not or the send fails. Never waits
// for the pipe, so the main thread may call it.
bool send_screen_message(Bridge& bridge, std::uint64_t generation, json::Value const& message);

// Main thread: one probe of the given agent generation.
void poll_screen_on_main(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                         std::shared_ptr<ScreenPollState> const& state, std::uint64_t generation);

// The poll thread's body.
void screen_poll_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::shared_ptr<ScreenPollState> state,
                        std::uint64_t generation);

}  // namespace mb
