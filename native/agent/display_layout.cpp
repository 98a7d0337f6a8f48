/*
 * Turns the framework's monitors into the JSON layout and fetches it for callers on other threads.
 * read_display_layout posts a closure to the main thread, which fills a promise, and blocks on the
 * matching future for a bounded time.
 */
#include "agent/display_layout.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>

#include "framework/dispatch.h"

namespace mb {

std::int32_t to_logical_pixels(double value, double scale) {
  // At scale 1.5, 2879 gives 1919.33 and is cut to 1919, and -2879 gives -1919. A zero scale gives
  // an infinity, which is clamped below, or NaN for 0 / 0.
  double const logical = std::trunc(value / scale);
  // NaN fails both comparisons below, so without this test it would reach the cast, where the
  // result is undefined.
  if (std::isnan(logical)) return 0;
  if (logical <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (logical >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(logical);
}

json::Value serialize_monitors(std::vector<fw::Monitor> const& monitors) {
  json::Array layout;
  layout.reserve(monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto const& monitor = monitors[i];
    double const s = monitor.scale_factor;
    json::Object work_area{
        {"x", to_logical_pixels(monitor.work_position.x, s)},
        {"y", to_logical_pixels(monitor.work_position.y, s)},
        {"width", to_logical_pixels(monitor.work_size.width, s)},
        {"height", to_logical_pixels(monitor.work_size.height, s)},
    };
    // JSON has no infinity or NaN, so such a scale goes out as null.
    json::Value scale = std::isfinite(s) ? json::Value(s) : json::Value();
    layout.emplace_back(json::Object{{"id", i}, {"scaleFactor", std::move(scale)}, {"workArea", std::move(work_area)}});
  }
  return json::Value(std::move(layout));
}

json::Value serialize_monitors(fw::AppHandle const&) { return serialize_monitors(fw::available_monitors()); }

Result<json::Value> read_display_layout(fw::AppHandle const& app) {
  // Shared with the closure, which may still run after the wait has timed out and this function
  // has returned.
  auto promise = std::make_shared<std::promise<json::Value>>();
  auto answer = promise->get_future();
  // The closure takes no Bridge lock: the launcher waits for it holding the launch.
  auto posted = fw::run_on_main([promise, app] { promise->set_value(serialize_monitors(app)); });
  if (!posted) return unexpected(posted.error());
  try {
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return unexpected(Error{kDisplayUnavailableText});
    }
    return answer.get();
  } catch (std::future_error const&) {
    // The loop ended with the closure still queued.
    return unexpected(Error{kDisplayUnavailableText});
  }
}

}  // namespace mb
