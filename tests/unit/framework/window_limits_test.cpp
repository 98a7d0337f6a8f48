// The sizes and positions a window can be made with or given: GTK asserts on
// a negative size, GDK makes no X11 window past 32767 pixels a side, and X11
// carries a position as a 16-bit number. Values that JSON cannot carry (not
// finite) are reached only here.
#include "framework/window_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mb::fw {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WindowLimits, SizesFromOneTo32767) {
  struct Case {
    double value;
    bool fits;
  };
  constexpr Case kCases[] = {
      {1, true}, {360, true}, {32767, true}, {0.99, false}, {0, false}, {-1, false},
      {-5, false}, {32767.5, false}, {1e300, false}, {kNaN, false}, {kInf, false}, {-kInf, false},
  };
  for (auto const& c : kCases) {
    auto checked = check_window_size("height", c.value);
    EXPECT_EQ(checked.has_value(), c.fits) << c.value;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "invalid \"height\": a window's width and height are from 1 to 32767");
    }
  }
}

TEST(WindowLimits, PositionsFromMinus32768To32767) {
  struct Case {
    double value;
    bool fits;
  };
  constexpr Case kCases[] = {
      {0, true}, {-32768, true}, {32767, true}, {-0.5, true}, {-32768.5, false}, {32767.5, false},
      {40000, false}, {-1e300, false}, {kNaN, false}, {kInf, false},
  };
  for (auto const& c : kCases) {
    auto checked = check_window_position("x", c.value);
    EXPECT_EQ(checked.has_value(), c.fits) << c.value;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "invalid \"x\": a window's position is from -32768 to 32767");
    }
  }
}

}  // namespace
}  // namespace mb::fw
