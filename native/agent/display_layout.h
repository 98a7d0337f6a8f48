// The monitors as the agent service sees them: each with its index, scale
// factor and work area in logical pixels. Read on the main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/json/json_value.h"
#include "core/result.h"
#include "framework/app_handle.h"
#include "framework/window.h"

namespace mb {

inline constexpr char kDisplayUnavailableText[] =
    "Display information is unavailable. Try restarting the service again.";

// value / scale, cut toward zero and clamped to 32 bits; NaN gives 0.
std::int32_t to_logical_pixels(double value, double scale);

// [{"id", "scaleFactor", "workArea": {"height", "width", "x", "y"}}, ...]
json::Value serialize_monitors(std::vector<fw::Monitor> const& monitors);
// The same for the running application's monitors (main thread).
json::Value serialize_monitors(fw::AppHandle const& app);

// Reads the layout on the main thread and waits at most 5 seconds for it:
// the dispatch's error text when it cannot be posted, kDisplayUnavailableText
// when no answer came in time.
Result<json::Value> read_display_layout(fw::AppHandle const& app);

}  // namespace mb
