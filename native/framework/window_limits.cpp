/*
 * Inclusive range checks for window geometry, which return either success or an error that names
 * the refused member and its rule.
 */
#include "framework/window_limits.h"

#include <string>

namespace mb::fw {
namespace {

// Not-a-number fails both comparisons, and so the check.
bool within(double value, double low, double high) { return value >= low && value <= high; }

Error invalid(std::string_view member, char const* rule) {
  return Error{"invalid \"" + std::string(member) + "\": " + rule};
}

}  // namespace

Result<void> check_window_size(std::string_view member, double value) {
  // Both ends pass: 1 and 32767 are accepted, while 0.5 is refused even though it is positive.
  if (within(value, kMinWindowSize, kMaxWindowSize)) return {};
  return unexpected(invalid(member, "a window's width and height are from 1 to 32767"));
}

Result<void> check_window_position(std::string_view member, double value) {
  if (within(value, kMinWindowPosition, kMaxWindowPosition)) return {};
  return unexpected(invalid(member, "a window's position is from -32768 to 32767"));
}

}  // namespace mb::fw
