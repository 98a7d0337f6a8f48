/*
 * Exercises the Bridge without a real agent: a pipe takes the place of the agent's input, and a
 * made-up pid that of its process. advance_generation() hands out the number a launch later
 * presents to is_current() and spawn_child(). A newer number retires the older one, and quitting
 * stops even the current one from spawning.
 */
#include "agent/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "core/json/json_reader.h"
#include "agent/channel_framing.h"

namespace mb {
namespace {

TEST(Bridge, StartsIdleAndCountsFromOne) {
  Bridge bridge;
  EXPECT_FALSE(bridge.connected());
  EXPECT_FALSE(bridge.child_pid());
  EXPECT_EQ(bridge.boot(), nullptr);
  EXPECT_EQ(bridge.pending_count(), 0u);
  EXPECT_TRUE(bridge.frontend_root().empty());
  EXPECT_EQ(bridge.generation(), 0u);
  EXPECT_FALSE(bridge.quitting());

  // The ids of the first two requests, as the agent reads them.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd agent_input(ends[0]);
  // The Bridge takes over the write end; the test keeps the read end, which must stay open while
  // `lines` reads from it.
  ASSERT_TRUE(bridge.open_input(Fd(ends[1])));
  LineReader lines(agent_input.get());
  for (std::uint64_t expected : {1u, 2u}) {
    bridge.request(json::Object{{"type", "invoke"}}, [](AgentReply) {});
    auto line = lines.next_line();
    ASSERT_TRUE(line && *line);
    auto message = json::parse(**line);
    ASSERT_TRUE(message);
    // The request was passed without an id, so the number seen here was added by the Bridge.
    EXPECT_EQ(*message, json::Value(json::Object{{"id", expected}, {"type", "invoke"}}));
  }
  // Both requests are still unanswered at this point, since nothing ever replies through the pipe.
  bridge.disconnect();
}

TEST(Bridge, OldGenerationRetiresAfterAdvance) {
  Bridge bridge;
  std::uint64_t const own = bridge.advance_generation();
  EXPECT_TRUE(bridge.is_current(own));
  std::uint64_t const next = bridge.advance_generation();
  EXPECT_FALSE(bridge.is_current(own));
  EXPECT_TRUE(bridge.is_current(next));
}

TEST(Bridge, SpawnsOnlyForTheCurrentGenerationOfARunningApp) {
  enum class State { current, retired, quitting };
  struct Case {
    char const* name;
    State state;
    bool spawns;
  };
  Case const cases[] = {
      {"current", State::current, true},
      {"retired by a newer launch", State::retired, false},
      {"the application quits", State::quitting, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    std::uint64_t const own = bridge.advance_generation();
    if (c.state == State::retired) bridge.advance_generation();
    if (c.state == State::quitting) bridge.set_quitting();
    // Counts runs of the callback: a refusal has to come before it, or a process would already
    // have been started for a launch that may not keep it.
    int calls = 0;
    auto kept = bridge.spawn_child(own, [&]() -> Result<ChildProcess> {
      ++calls;
      ChildProcess child;
      child.pid = 4242;
      child.exit_status = 0;  // never signalled: the Bridge is dropped without a disconnect
      return child;
    });
    EXPECT_EQ(calls, c.spawns ? 1 : 0);
    EXPECT_EQ(bridge.child_pid(), c.spawns ? std::optional<pid_t>(4242) : std::nullopt);
    if (!c.spawns) {
      ASSERT_FALSE(kept);
      // A retired launch and a quitting application are refused with the same text.
      EXPECT_EQ(kept.error().text(), kAppClosingText);
    } else {
      EXPECT_TRUE(kept);
    }
  }
}

}  // namespace
}  // namespace mb
