// The sizes and positions a window can have. GDK makes no X11 window wider
// or taller than 32767 pixels, and X11 carries a position as a 16-bit number;
// GTK asserts on a negative size. A value outside these is refused by the
// name of the member that carried it, before anything changes.
#pragma once

#include <string_view>

#include "core/result.h"

namespace mb::fw {

inline constexpr double kMinWindowSize = 1, kMaxWindowSize = 32767;
inline constexpr double kMinWindowPosition = -32768, kMaxWindowPosition = 32767;

// A width or height in logical pixels: invalid "width": a window's width
// and height are from 1 to 32767.
Result<void> check_window_size(std::string_view member, double value);
// An x or y in logical pixels: invalid "x": a window's position is from
// -32768 to 32767.
Result<void> check_window_position(std::string_view member, double value);

}  // namespace mb::fw
