/*
 * Tells the agent service about monitor changes and, while a pet window is visible, the cursor. A
 * thread per connection sleeps, then posts one probe to the main thread, which reads the screen
 * and sends a message only if there is something to tell. The two share ScreenPollState:
 * probe_pending keeps a second probe from being queued, fast_poll sets the next sleep, and the
 * cache remembers the layout last sent. Both check the generation, so polling stops with its
 * connection.
 */
#include "agent/screen_poll.h"

#include <cmath>
#include <thread>

#include "framework/dispatch.h"
#include "framework/window.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "agent/display_layout.h"
#include "agent/host_args.h"
#include "agent/window_geometry.h"

namespace mb {

json::Value logical_cursor(double x, double y, std::vector<MonitorRect> const& rects) {
  double scale = 1;
  for (auto const& rect : rects) {
    // The right and bottom edges are excluded: with monitors at 0 and 1920, each 1920 wide, x =
    // 1920 belongs to the second alone.
    if (x >= rect.x && y >= rect.y && x < rect.x + rect.width && y < rect.y + rect.height) {
      scale = rect.scale;
      break;
    }
  }
  // The whole coordinate is divided, not the offset within the monitor: x = 3000 at scale 2 gives
  // 1500. A point on no monitor keeps scale 1.
  return json::Object{{"x", finite_or_null(x / scale)}, {"y", finite_or_null(y / scale)}};
}

void run_screen_probe(ScreenCache& cache, bool pet_visible, std::chrono::steady_clock::time_point now,
                      ScreenReadings const& readings, std::function<bool(json::Value)> const& send) {
  json::Object message{{"type", "screen"}};
  std::optional<json::Value> monitors;
  // The first probe reads the monitors at once; later ones reuse the reading until it is
  // kMonitorReadAge old, so fast cursor probes don't read them each time.
  if (!cache.last_monitor_read || now - *cache.last_monitor_read >= kMonitorReadAge) {
    cache.last_monitor_read = now;
    json::Value layout = readings.layout();
    // Refreshed even when the layout is unchanged, since the cursor is scaled by these rectangles.
    cache.monitor_rects = readings.monitor_rects();
    if (!(layout == cache.last_sent_monitors)) {
      message.set("monitors", layout);
      monitors = std::move(layout);
    }
  }
  if (pet_visible) {
    if (auto point = readings.cursor()) message.set("cursor", logical_cursor(point->first, point->second, cache.monitor_rects));
  }
  // Only "type" is in it: no new layout and no cursor, so nothing is sent.
  if (message.size() == 1) return;
  if (send(json::Value(std::move(message)))) {
    // Remembered only after a successful send; otherwise the next comparison would take the layout
    // as known to the agent.
    if (monitors) cache.last_sent_monitors = std::move(*monitors);
  } else if (monitors) {
    // Nobody took the layout: read and offer it again at the next probe.
    cache.last_monitor_read.reset();
  }
}

bool pet_window_visible(fw::AppHandle const& app) {
  for (auto const& window : app.windows()) {
    if (!is_pet_label(window.label())) continue;
    // A window whose visibility can't be read counts as hidden.
    if (auto visible = window.is_visible(); visible && *visible) return true;
  }
  return false;
}

ScreenReadings framework_screen_readings(fw::AppHandle const& app) {
  return ScreenReadings{
      .layout = [app] { return serialize_monitors(app); },
      .monitor_rects =
          [] {
            std::vector<MonitorRect> rects;
            for (auto const& monitor : fw::available_monitors()) {
              // The full monitor area before scaling, not the work area, because the cursor is
              // matched before it is divided by the scale.
              rects.push_back(MonitorRect{static_cast<double>(monitor.position.x),
                                          static_cast<double>(monitor.position.y),
                                          static_cast<double>(monitor.size.width),
                                          static_cast<double>(monitor.size.height), monitor.scale_factor});
            }
            return rects;
          },
      .cursor = []() -> std::optional<std::pair<double, double>> {
        auto point = fw::cursor_position();
        if (!point) return std::nullopt;
        return std::pair<double, double>(point->x, point->y);
      },
  };
}

bool send_screen_message(Bridge& bridge, std::uint64_t generation, json::Value const& message) {
  // A probe of a retired connection sends nothing to the agent after it.
  if (!bridge.is_current(generation)) return false;
  return send_app_message(bridge, message).has_value();
}

void poll_screen_on_main(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                         std::shared_ptr<ScreenPollState> const& state, std::uint64_t generation) {
  if (!bridge->is_current(generation)) {
    // The flag is cleared on both ways out of the probe; left set, it would make the thread skip
    // every later one.
    state->probe_pending.store(false);
    return;
  }
  bool const pet_visible = pet_window_visible(app);
  // Takes effect at the thread's next sleep; one already begun keeps its length.
  state->fast_poll.store(pet_visible);
  {
    std::lock_guard guard(state->cache_mutex);
    run_screen_probe(state->cache, pet_visible, std::chrono::steady_clock::now(), framework_screen_readings(app),
                     [&](json::Value message) { return send_screen_message(*bridge, generation, message); });
  }
  state->probe_pending.store(false);
}

void screen_poll_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::shared_ptr<ScreenPollState> state,
                        std::uint64_t generation) {
  for (;;) {
    // sleep_for resumes after a signal for the time that is left.
    std::this_thread::sleep_for(state->fast_poll.load() ? kFastPollInterval : kSlowPollInterval);
    // Checked after the sleep, so the thread may outlive its connection by up to one interval.
    if (!bridge->is_current(generation)) return;
    if (!bridge->connected()) return;
    // True means the earlier probe is still queued or running: this round is skipped, so a busy
    // main thread never collects a backlog.
    if (state->probe_pending.exchange(true)) continue;
    auto posted = fw::run_on_main([app, bridge, state, generation] {
      poll_screen_on_main(app, bridge, state, generation);
    });
    // No probe will run to clear the flag, so it is cleared here, and polling ends.
    if (!posted) {
      state->probe_pending.store(false);
      return;
    }
  }
}

}  // namespace mb
