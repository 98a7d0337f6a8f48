/*
 * Runs the screen probe against a made-up screen and checks which messages it sends and how often
 * it reads the monitor layout. FakeScreen keeps one ScreenCache across its probes, and what a
 * probe sends depends on what earlier ones left there. Time is passed in as an offset, so the
 * tests step over seconds without sleeping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/json/json_writer.h"
#include "agent/screen_poll.h"

namespace mb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fake screen: a layout that tests may change, a cursor, and a queue that
// may refuse messages.
struct FakeScreen {
  json::Value layout = json::Array{json::Object{{"id", 0}}};
  std::vector<MonitorRect> rects = {{0, 0, 1000, 1000, 2}};
  // Within the one monitor, whose last value is 2, so (100, 50) is sent as (50.0, 25.0).
  std::optional<std::pair<double, double>> cursor = std::pair<double, double>(100, 50);
  bool accepting = true;
  int layout_reads = 0;
  std::vector<std::string> sent;
  ScreenCache cache;
  Clock::time_point start = Clock::now();

  // Call with rising offsets, as the cache remembers earlier probes.
  void probe(Clock::duration at, bool pet_visible) {
    ScreenReadings readings{
        .layout = [this] { ++layout_reads; return layout; },
        .monitor_rects = [this] { return rects; },
        .cursor = [this] { return cursor; },
    };
    // Returning false tells the probe that the message was not taken; it is then not recorded in
    // sent either.
    run_screen_probe(cache, pet_visible, start + at, readings, [this](json::Value message) {
      if (accepting) sent.push_back(json::to_compact(message));
      return accepting;
    });
  }
};

TEST(ScreenProbe, FirstProbeAlwaysSendsTheMonitorsThenOnlyChanges) {
  FakeScreen screen;
  screen.probe(0ms, false);
  screen.probe(500ms, false);
  screen.probe(5500ms, false);  // read again, unchanged: nothing to send
  ASSERT_EQ(screen.sent.size(), 1u);
  EXPECT_EQ(screen.sent[0], R"({"monitors":[{"id":0}],"type":"screen"})");
  // Read at 0 and 5500 ms; the probe at 500 ms came too soon for another reading.
  EXPECT_EQ(screen.layout_reads, 2);

  screen.layout = json::Array{json::Object{{"id", 1}}};
  screen.probe(9000ms, false);  // changed but not due yet
  EXPECT_EQ(screen.sent.size(), 1u);
  // 5000 ms after the reading at 5500 ms, so the layout is due again; at 9000 ms only 3500 ms had
  // passed.
  screen.probe(10500ms, false);
  ASSERT_EQ(screen.sent.size(), 2u);
  EXPECT_EQ(screen.sent[1], R"({"monitors":[{"id":1}],"type":"screen"})");
}

TEST(ScreenProbe, SendsTheCursorAtEveryProbeWhileAPetIsVisible) {
  FakeScreen screen;
  screen.probe(0ms, true);
  screen.probe(50ms, true);
  screen.probe(100ms, false);
  screen.cursor.reset();  // an unreadable cursor sends nothing
  screen.probe(150ms, true);
  // The probe at 50 ms sends the cursor although it has not moved. Those at 100 ms (no pet
  // visible) and 150 ms (no cursor) add nothing.
  ASSERT_EQ(screen.sent.size(), 2u);
  EXPECT_EQ(screen.sent[0], R"({"cursor":{"x":50.0,"y":25.0},"monitors":[{"id":0}],"type":"screen"})");
  EXPECT_EQ(screen.sent[1], R"({"cursor":{"x":50.0,"y":25.0},"type":"screen"})");
}

TEST(ScreenProbe, RefusedMonitorsAreReadAgainAtTheNextProbe) {
  FakeScreen screen;
  screen.accepting = false;
  screen.probe(0ms, false);
  screen.accepting = true;
  screen.probe(500ms, false);
  // At 500 ms a reading would not be due yet; it happens because the refused layout must not count
  // as sent.
  EXPECT_EQ(screen.layout_reads, 2);
  ASSERT_EQ(screen.sent.size(), 1u);
  EXPECT_EQ(screen.sent[0], R"({"monitors":[{"id":0}],"type":"screen"})");
}

}  // namespace
}  // namespace mb
