/*
 * Checks how a Bridge matches requests to the agent with their answers: it numbers them, keeps a
 * callback until an answer or a disconnect completes it, and limits how many wait at once.
 * Recorded makes the callbacks and keeps what they receive, while Agent connects a Bridge to a
 * pipe and reads the request lines back as JSON. The agent's answers are played by calling
 * complete_request directly, so nothing is written back through a pipe.
 */
#include "agent/pending_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "core/json/json_reader.h"
#include "agent/agent_lifecycle.h"
#include "agent/bridge.h"
#include "agent/channel_framing.h"

namespace mb {
namespace {

// Keeps replies by position: the first call of slot() fills replies[0], the next replies[1], and
// an empty entry means no reply yet. The callbacks point to this object, so it must neither move
// nor die before the last of them has run.
struct Recorded {
  std::vector<std::optional<AgentReply>> replies;
  ReplyCallback slot() {
    replies.emplace_back();
    std::size_t const index = replies.size() - 1;
    // Captures the index, not a reference to the entry, because a later slot() can grow the vector
    // and move its entries.
    return [this, index](AgentReply reply) { replies[index] = std::move(reply); };
  }
};

// A connected Bridge whose agent side the test reads as lines.
struct Agent {
  Bridge bridge;
  Fd input;
  // Optional because the reader needs a descriptor, which exists only once the constructor has
  // made the pipe.
  std::optional<LineReader> lines;
  Agent() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    input.reset(ends[0]);
    EXPECT_TRUE(bridge.open_input(Fd(ends[1])));
    lines.emplace(input.get());
  }
  ~Agent() { disconnect_agent(bridge); }
  json::Value next() {
    auto line = lines->next_line();
    // Failures become string values, which differ from the objects a test expects, so the
    // comparison fails and prints the reason.
    if (!line || !*line) return json::Value("<no line>");
    auto value = json::parse(**line);
    return value ? *value : json::Value("<bad json>");
  }
};

TEST(BridgeRequest, IdsStartAtOneAndReplaceTheMessagesId) {
  Recorded recorded;  // outlives the agent, whose disconnect completes what is left
  Agent agent;
  // Leaves with id 1 in place of 99; the next message brings no id and is given 2.
  agent.bridge.request(json::Object{{"type", "invoke"}, {"id", 99}}, recorded.slot());
  agent.bridge.request(json::Object{{"type", "asset"}, {"url", "pinewell-image://x"}}, recorded.slot());
  EXPECT_EQ(agent.next(), json::Value(json::Object{{"type", "invoke"}, {"id", 1}}));
  EXPECT_EQ(agent.next(), json::Value(json::Object{{"type", "asset"}, {"id", 2}, {"url", "pinewell-image://x"}}));

  // Answers in any order find their request by id.
  EXPECT_TRUE(agent.bridge.complete_request(2, AgentReply(std::string(R"("two")"))));
  EXPECT_TRUE(agent.bridge.complete_request(1, unexpected(Error{"no such method"})));
  // Id 1 was completed just before, so a second answer finds no request and the recorded error
  // stays as it is.
  EXPECT_FALSE(agent.bridge.complete_request(1, AgentReply(std::string("null"))));
  ASSERT_TRUE(recorded.replies[0] && recorded.replies[1]);
  EXPECT_EQ(recorded.replies[0]->error().text(), "no such method");
  // The answer is kept as JSON text, so its quotes are still there.
  EXPECT_EQ(**recorded.replies[1], R"("two")");
  EXPECT_EQ(agent.bridge.pending_count(), 0u);
}

// Ids 1 to 256 fill the table, and the next request is refused but still uses up 257. Completing
// id 5 frees one place, which the following request takes as 258.
TEST(BridgeRequest, RefusesThe257thAndUsesUpItsId) {
  Recorded recorded;  // outlives the agent, whose disconnect completes what is left
  Agent agent;
  std::thread reader([&] {
    // 256 lines for the first requests and one for id 258; the refused request never reaches the
    // pipe.
    for (int i = 0; i < 257; ++i) (void)agent.next();
  });
  for (std::size_t i = 0; i < kMaxPendingRequests; ++i) {
    agent.bridge.request(json::Object{{"type", "invoke"}}, recorded.slot());
  }
  agent.bridge.request(json::Object{{"type", "invoke"}}, recorded.slot());
  // The refusal arrives before request() returns, so no waiting is needed.
  ASSERT_TRUE(recorded.replies.back());
  EXPECT_EQ(recorded.replies.back()->error().text(), kTooManyPendingText);
  EXPECT_EQ(agent.bridge.pending_count(), kMaxPendingRequests);

  // One completes: a place is free again, and the refused id 257 is skipped.
  ASSERT_TRUE(agent.bridge.complete_request(5, AgentReply(std::string("true"))));
  agent.bridge.request(json::Object{{"type", "invoke"}}, recorded.slot());
  // The thread uses agent, so it must end before agent is destroyed.
  reader.join();
  EXPECT_TRUE(agent.bridge.is_pending(258));
  EXPECT_FALSE(agent.bridge.is_pending(257));
}

TEST(BridgeRequest, FailedSendLeavesTheMapAsItWas) {
  Bridge idle;
  Recorded recorded;
  // This Bridge was never given a pipe, so the callback gets the error during the call and no
  // entry stays behind.
  idle.request(json::Object{{"type", "invoke"}}, recorded.slot());
  ASSERT_TRUE(recorded.replies[0]);
  EXPECT_EQ(recorded.replies[0]->error().text(), "Agent service is not connected.");
  EXPECT_EQ(idle.pending_count(), 0u);
}

TEST(BridgeRequest, DisconnectFailsEveryWaiter) {
  Recorded recorded;  // outlives the agent, whose disconnect completes what is left
  Agent agent;
  for (int i = 0; i < 3; ++i) agent.bridge.request(json::Object{{"type", "invoke"}}, recorded.slot());
  std::uint64_t const before = agent.bridge.generation();
  // The waiting callbacks have run when this returns. The Agent destructor calls it again, with no
  // request left to complete.
  disconnect_agent(agent.bridge);
  EXPECT_EQ(agent.bridge.generation(), before + 1);
  EXPECT_FALSE(agent.bridge.connected());
  for (auto const& reply : recorded.replies) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error().text(), "The agent service stopped. Saved work is retained.");
  }
  EXPECT_EQ(agent.bridge.pending_count(), 0u);
}

// The inner braces end the request's life without an outcome; its destructor then has to call the
// callback, or the caller would wait forever.
TEST(PendingRequest, DestroyedWithoutOutcomeAnswersDisconnected) {
  std::optional<AgentReply> reply;
  { PendingRequest request([&](AgentReply r) { reply = std::move(r); }); }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error().text(), kCompletionDroppedText);
}

}  // namespace
}  // namespace mb
