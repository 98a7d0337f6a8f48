/*
 * Sends messages through a real Bridge into a real pipe and checks the bytes that come out at the
 * agent's end, or the error text the sender gets. A test builds a Connected, which opens the pipe
 * and hands its write end to the Bridge, then sends and reads back with read_lines. Host answers
 * and screen messages also carry a generation, which must match the Bridge's current one to get
 * through. That a stale one was held back is shown by sending another message after it and finding
 * that one in its place.
 */
#include "agent/channel_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "agent/bridge.h"
#include "agent/pending_requests.h"
#include "agent/screen_poll.h"

namespace mb {
namespace {

// A Bridge connected to a pipe whose other end the test reads.
struct Connected {
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  // The pipe's only read end: resetting it makes the reader gone, and the next write to the pipe
  // then fails.
  Fd agent_input;  // what the agent would read
  Connected() {
    // As in the host: a gone reader must be an error, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    agent_input.reset(ends[0]);
    EXPECT_TRUE(bridge->open_input(Fd(ends[1])));
  }
  // The next `count` lines the agent reads, line feeds included.
  std::string read_lines(std::size_t count) {
    std::string lines;
    char buffer[1 << 16];
    // Ask only for lines that are sent already or by another thread: the Bridge keeps the write
    // end open, so a read on the empty pipe waits.
    while (count > 0) {
      auto got = read_some(agent_input.get(), buffer, sizeof buffer);
      // The marker has no line feed, so a comparison with whole lines fails and shows how far the
      // reading got.
      if (!got || *got == 0) return lines + "<end>";
      std::size_t used = 0;
      while (used < *got && count > 0) count -= buffer[used++] == '\n';
      // Bytes after the last counted line feed are dropped, not kept for the next call, so ask for
      // as many lines as have been sent by then.
      lines.append(buffer, used);
    }
    return lines;
  }
};

TEST(SendAppMessage, WritesOneCompactLineWithMembersInByteOrder) {
  Connected c;
  // Given out of order on purpose: the members must come out as height, width, x, y, so sorting
  // reaches nested objects too.
  json::Object bounds{{"y", 2}, {"x", 1}, {"width", 3.5}, {"height", 4}};
  json::Object message{{"window", "main"}, {"type", "window-event"}, {"event", "bounds"}, {"bounds", bounds}};
  ASSERT_TRUE(send_app_message(*c.bridge, json::Value(message)));
  // The line feed in the text must leave as a backslash and an n; a raw one would end the line
  // early for the agent and for read_lines.
  ASSERT_TRUE(send_app_message(*c.bridge, json::Value(json::Object{{"type", "x"}, {"text", "a\nb"}})));
  EXPECT_EQ(c.read_lines(2),
            "{\"bounds\":{\"height\":4,\"width\":3.5,\"x\":1,\"y\":2},\"event\":\"bounds\",\"type\":\"window-event\","
            "\"window\":\"main\"}\n"
            "{\"text\":\"a\\nb\",\"type\":\"x\"}\n");
}

// {"s":"xxx..."} padded so that its compact text has exactly `size` bytes.
json::Value message_of_size(std::size_t size) { return json::Object{{"s", std::string(size - 8, 'x')}}; }

TEST(SendAppMessage, SizeLimitExcludesTheLineFeedAndComesFirst) {
  Connected c;
  // Exactly at the limit: 8 bytes of braces, key and quotes plus the filler. The pipe cannot hold
  // that much and nobody reads yet, so success means the message was taken for sending, not that
  // it was delivered.
  EXPECT_TRUE(send_app_message(*c.bridge, message_of_size(kMaxAppMessageBytes)));
  auto over = send_app_message(*c.bridge, message_of_size(kMaxAppMessageBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kMessageTooLargeText);
  ASSERT_TRUE(send_app_message(*c.bridge, json::Value(json::Object{{"type", "x"}})));
  // The 64 MiB line whole, then the next one: nothing of the refused one between.
  std::string const lines = c.read_lines(2);
  // The first line is the limit plus its line feed; the second is the 12 bytes of {"type":"x"}
  // plus its own, which makes 13.
  EXPECT_EQ(lines.size(), kMaxAppMessageBytes + 1 + 13);
  EXPECT_EQ(lines.find('\n'), kMaxAppMessageBytes);
  EXPECT_EQ(lines.substr(kMaxAppMessageBytes + 1), "{\"type\":\"x\"}\n");

  // Tested before the connection state.
  c.bridge->disconnect();
  auto idle = send_app_message(*c.bridge, message_of_size(kMaxAppMessageBytes + 1));
  EXPECT_EQ(idle.error().text(), kMessageTooLargeText);
  // The same disconnected Bridge with a message within the limit gives the connection error, so
  // the text before it did come from the size check.
  auto small = send_app_message(*c.bridge, json::Value(json::Object{{"type", "x"}}));
  EXPECT_EQ(small.error().text(), kNotConnectedText);
}

// One broken pipe, two ways to hear of it: as the result of the send, or through the callback
// after the send has returned success. A caller that must not miss a failure needs both. The text
// is that of EPIPE, error 32 on Linux, which a write returns only while SIGPIPE is ignored.
TEST(SendAppMessage, GoneReaderGivesTheSystemsBrokenPipeText) {
  {
    // A short message is written by its sender: the send itself fails.
    Connected c;
    c.agent_input.reset();
    bool hooked = false;
    auto sent = send_app_message(*c.bridge, json::Value(json::Object{{"type", "x"}}),
                                 [&hooked](std::string const&) { hooked = true; });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Broken pipe (os error 32)");
    EXPECT_FALSE(hooked) << "a failure returned is not reported twice";
  }
  {
    // A long one goes through the writer's thread, which reports it.
    Connected c;
    c.agent_input.reset();
    std::promise<std::string> failed;
    // Succeeds although the reader is gone, because the write is tried later on the other thread.
    // The callback may run only once: a second set_value on the promise would throw.
    ASSERT_TRUE(send_app_message(*c.bridge, json::Value(json::Object{{"pad", std::string(70000, 'a')}}),
                                 [&failed](std::string const& error) { failed.set_value(error); }));
    auto reported = failed.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reported.get(), "Broken pipe (os error 32)");
    // Nothing more goes into the broken pipe; later senders hear why.
    auto later = send_app_message(*c.bridge, json::Value(json::Object{{"type", "x"}}));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "Broken pipe (os error 32)");
  }
}

TEST(SendAppMessage, ConcurrentSendersNeverInterleave) {
  Connected c;
  std::string collected;
  // Drains the pipe while the senders run and stops at 200 lines, 4 senders times 50, about 14 MB
  // in all.
  std::thread reader([&] { collected = c.read_lines(200); });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (void)send_app_message(*c.bridge, json::Value(json::Object{{"t", t}, {"pad", std::string(70000, 'a' + t)}}));
      }
    });
  }
  for (auto& s : senders) s.join();
  // The reader thread fills collected without a lock, so it may be looked at only after this join.
  reader.join();
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < collected.size()) {
    std::size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto line = std::string_view(collected).substr(start, end - start);
    // A line is {"pad":" (8 bytes), 70000 filler bytes, and ","t":0} (8 bytes), so 70016 without
    // its line feed.
    EXPECT_EQ(line.size(), 70000 + 16u) << "line " << lines;
    char const filler = line[8];
    // The filler starts at index 8 and must run unbroken to the closing quote at 70008; a piece of
    // another sender's line would end it sooner.
    EXPECT_EQ(line.find_first_not_of(filler, 8), 8 + 70000u) << "line " << lines;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

// With g as the first generation, ids 9 and 0 go out while g is current; 0 is an id like the
// others. The second advance makes g stale, so id 10 is dropped, while id 11 carries g + 1 and
// goes out. Had 10 leaked, it would be the third line read, where 11 is expected.
TEST(SendHostResult, AnswersWithValueOrErrorOnlyTheConnectionItCameFrom) {
  Connected c;
  std::uint64_t const generation = c.bridge->advance_generation();
  send_host_result(*c.bridge, generation, 9, unexpected(Error{"This system uses the native application picker."}));
  send_host_result(*c.bridge, generation, 0, HostReply(json::Value(true)));
  c.bridge->advance_generation();
  send_host_result(*c.bridge, generation, 10, HostReply(json::Value(true)));
  send_host_result(*c.bridge, generation + 1, 11, HostReply(json::Value(false)));
  EXPECT_EQ(c.read_lines(3),
            "{\"error\":\"This system uses the native application picker.\",\"id\":9,\"type\":\"host-result\"}\n"
            "{\"id\":0,\"type\":\"host-result\",\"value\":true}\n"
            "{\"id\":11,\"type\":\"host-result\",\"value\":false}\n");
}

TEST(ScreenSend, SendsNothingForAnOldGeneration) {
  Connected c;
  std::uint64_t const generation = c.bridge->advance_generation();
  // Gets through while the generation is current, so the refusal further down comes from the
  // advance alone.
  ASSERT_TRUE(send_screen_message(*c.bridge, generation, json::Object{{"type", "screen"}, {"n", 1}}));
  EXPECT_EQ(c.read_lines(1), "{\"n\":1,\"type\":\"screen\"}\n");
  c.bridge->advance_generation();
  EXPECT_FALSE(send_screen_message(*c.bridge, generation, json::Object{{"type", "screen"}, {"n", 2}}));
  // Lines leave in order: the stale message would come before this one.
  ASSERT_TRUE(send_app_message(*c.bridge, json::Value(json::Object{{"type", "last"}})));
  EXPECT_EQ(c.read_lines(1), "{\"type\":\"last\"}\n");
}

}  // namespace
}  // namespace mb
