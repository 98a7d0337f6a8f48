/*
 * Divides physical window measurements by the scale and packs the results as JSON, with null for a
 * quotient that is not finite.
 */
#include "agent/window_geometry.h"

#include <algorithm>
#include <cmath>

namespace mb {

json::Value finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Result<json::Value> native_window_geometry(double scale, fw::Position outer, fw::Size inner,
                                           std::optional<fw::Position> work_position,
                                           std::optional<fw::Size> work_size) {
  if (inner.width == 0 || inner.height == 0 || !std::isfinite(scale) || scale <= 0)
    return unexpected(Error{kGeometryUnavailable});
  double const width = inner.width / scale;
  double available = width;
  if (work_position && work_size) {
    double const right = static_cast<double>(work_position->x) + static_cast<double>(work_size->width);
    // Scale 2, outer.x 100 and a work area from 0 to 1920 give (1920 - 100) / 2 = 910. At outer.x
    // 1500 only 210 is left, so a width of 400 wins.
    available = std::max(width, (right - outer.x) / scale);
  }
  return json::Value(json::Object{
      {"availableWidth", finite_or_null(available)},
      {"height", finite_or_null(inner.height / scale)},
      {"width", finite_or_null(width)},
      {"x", finite_or_null(outer.x / scale)},
      {"y", finite_or_null(outer.y / scale)},
  });
}

// Unlike native_window_geometry this refuses nothing: a zero size stays 0, and a NaN scale gives
// four nulls.
json::Value logical_bounds(double scale, fw::Position outer, fw::Size inner) {
  return json::Object{
      {"height", finite_or_null(inner.height / scale)},
      {"width", finite_or_null(inner.width / scale)},
      {"x", finite_or_null(outer.x / scale)},
      {"y", finite_or_null(outer.y / scale)},
  };
}

}  // namespace mb
