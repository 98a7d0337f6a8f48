/*
 * Checks the arithmetic and refusals behind window geometry, cursor position and page trust,
 * working from plain numbers and strings. Most tests walk a table of cases through one function.
 * Results that are objects are compared as compact JSON text, which pins key order and number
 * format along with the values. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/json_writer.h"
#include "agent/screen_poll.h"
#include "agent/window_geometry.h"
#include "desktop/trusted_origin.h"

namespace mb {
namespace {

// NaN compares false with every number, so a check such as scale <= 0 alone would let it through.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NativeWindowGeometry, DividesByTheScaleAndReachesTheWorkAreaEdge) {
  struct Case {
    char const* name;
    double scale;
    fw::Position outer;
    fw::Size inner;
    std::optional<fw::Position> work_position;
    std::optional<fw::Size> work_size;
    char const* expected;
  };
  // availableWidth runs from the window's left edge to the work area's right edge in logical
  // units: 1920 / 2 - 50 = 910, and (1920 + 2560) / 1.5 - 1300 = 1686.67 on the second monitor.
  // When that gives 1920 - 2000 = -80, or no monitor is known, the window's own logical width is
  // used.
  Case const cases[] = {
      {"scaled", 2, {100, 50}, {800, 600}, fw::Position{0, 0}, fw::Size{1920, 1080},
       R"({"availableWidth":910.0,"height":300.0,"width":400.0,"x":50.0,"y":25.0})"},
      {"left edge past the work area", 1, {2000, 0}, {300, 200}, fw::Position{0, 0}, fw::Size{1920, 1080},
       R"({"availableWidth":300.0,"height":200.0,"width":300.0,"x":2000.0,"y":0.0})"},
      {"no monitor", 1, {-10, 5}, {640, 480}, std::nullopt, std::nullopt,
       R"({"availableWidth":640.0,"height":480.0,"width":640.0,"x":-10.0,"y":5.0})"},
      {"second monitor", 1.5, {1950, 30}, {300, 300}, fw::Position{1920, 0}, fw::Size{2560, 1440},
       R"({"availableWidth":1686.6666666666667,"height":200.0,"width":200.0,"x":1300.0,"y":20.0})"},
  };
  for (auto const& c : cases) {
    auto geometry = native_window_geometry(c.scale, c.outer, c.inner, c.work_position, c.work_size);
    ASSERT_TRUE(geometry) << c.name;
    EXPECT_EQ(json::to_compact(*geometry), c.expected) << c.name;
  }
}

TEST(NativeWindowGeometry, RefusesAnEmptyWindowOrUnusableScale) {
  struct Case {
    double scale;
    fw::Size inner;
  };
  // One side of 0 is enough to refuse, whatever the other side is.
  Case const cases[] = {{1, {0, 600}}, {1, {800, 0}}, {0, {800, 600}}, {-1, {800, 600}}, {kNan, {800, 600}},
                        {kInf, {800, 600}}};
  for (auto const& c : cases) {
    auto geometry = native_window_geometry(c.scale, {0, 0}, c.inner, std::nullopt, std::nullopt);
    ASSERT_FALSE(geometry) << c.scale;
    EXPECT_EQ(geometry.error().text(), "Native window geometry unavailable.");
  }
}

TEST(LogicalBounds, AreWrittenInByteOrder) {
  // Negative positions are divided like the rest: -4 / 2 = -2.
  EXPECT_EQ(json::to_compact(logical_bounds(2, {10, -4}, {300, 200})),
            R"({"height":100.0,"width":150.0,"x":5.0,"y":-2.0})");
}

TEST(TrustedOrigin, IsOnlyTheFrontendOnLocalhost) {
  struct Case {
    std::string_view url;
    bool trusted;
  };
  // The slash after the host is part of the match: it keeps out localhost.evil, and also the bare
  // address without a path. Scheme case counts too.
  constexpr Case kCases[] = {
      {"pinewell://localhost/index.html", true},
      {"pinewell://localhost/", true},
      {"pinewell://localhost", false},
      {"pinewell://localhost.evil/x", false},
      {"pinewell://other/index.html", false},
      {"http://pinewell.localhost/index.html", false},
      {"https://example.com/", false},
      {"PINEWELL://localhost/index.html", false},
      {"app://localhost/index.html", false},
      {"", false},
  };
  for (auto const& c : kCases) EXPECT_EQ(is_trusted_origin(c.url), c.trusted) << c.url;
}

TEST(LogicalCursor, UsesTheScaleOfTheFirstMonitorHoldingThePoint) {
  // The third rectangle lies inside the second with another scale, so a wrong pick shows: 1920 / 2
  // = 960, but 1920 / 3 = 640.
  std::vector<MonitorRect> const rects = {{0, 0, 1920, 1080, 1}, {1920, 0, 3840, 2160, 2}, {1920, 0, 100, 100, 3}};
  struct Case {
    double x, y;
    std::vector<MonitorRect> rects;
    char const* expected;
  };
  // Right edges are exclusive: x = 1919 belongs to the first monitor, x = 1920 to the next. A
  // scale of 0 gives no finite quotient, and JSON writes that as null.
  Case const cases[] = {
      {3000, 400, rects, R"({"x":1500.0,"y":200.0})"},
      {1920, 0, rects, R"({"x":960.0,"y":0.0})"},           // overlapping: the first one decides
      {1919, 1079, rects, R"({"x":1919.0,"y":1079.0})"},
      {-5, 7000, rects, R"({"x":-5.0,"y":7000.0})"},        // outside every monitor: physical
      {3000, 400, {}, R"({"x":3000.0,"y":400.0})"},         // monitors unread
      {10, 10, {{0, 0, 100, 100, 0}}, R"({"x":null,"y":null})"},
  };
  for (auto const& c : cases) EXPECT_EQ(json::to_compact(logical_cursor(c.x, c.y, c.rects)), c.expected);
}

}  // namespace
}  // namespace mb
