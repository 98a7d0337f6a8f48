// Window measurements in logical pixels, as the agent service receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json_value.h"
#include "core/result.h"
#include "framework/window.h"

namespace mb {

inline constexpr char kGeometryUnavailable[] = "Native window geometry unavailable.";

// A JSON number, or null when not finite.
json::Value finite_or_null(double value);

// {"availableWidth","height","width","x","y"}: outer position and inner size
// divided by the scale; availableWidth reaches the right edge of the work
// area, never less than the width.
Result<json::Value> native_window_geometry(double scale, fw::Position outer, fw::Size inner,
                                           std::optional<fw::Position> work_position,
                                           std::optional<fw::Size> work_size);

// {"height","width","x","y"} for a "bounds" window event.
json::Value logical_bounds(double scale, fw::Position outer, fw::Size inner);

}  // namespace mb
