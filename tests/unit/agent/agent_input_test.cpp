#include "agent/agent_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "unit/agent/child_verdict.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count: its allocator is not the C library's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace mb {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLarge = 2 * 1024 * 1024;
// Long enough that only a hang reaches it.
constexpr auto kHang = 20s;

// A pipe that nobody reads until the test says so.
struct Stalled {
  AgentInput input;
  Fd agent_side;
  explicit Stalled(std::size_t max_unwritten = kMaxUnwrittenBytes) : input(max_unwritten) {
    // As in the host: a gone reader must be an error, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    agent_side.reset(ends[0]);
    EXPECT_TRUE(input.open(Fd(ends[1])));
  }
  bool pipe_full() const {
    int unread = 0;
    // The pipe keeps whole pages: a partly filled first one leaves some room.
    return ::ioctl(agent_side.get(), FIONREAD, &unread) == 0 &&
           unread > ::fcntl(agent_side.get(), F_GETPIPE_SZ) - ::getpagesize();
  }
  bool fills_in_time() const {
    auto const deadline = std::chrono::steady_clock::now() + kHang;
    while (!pipe_full() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return pipe_full();
  }
  void wait_until_full() const { ASSERT_TRUE(fills_in_time()); }
  // The next `size` bytes, fewer if the write end is closed first.
  std::string read_bytes(std::size_t size) const {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      auto n = read_some(agent_side.get(), bytes.data() + got, size - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    bytes.resize(got);
    return bytes;
  }
  // Everything until the write end is closed.
  std::string read_to_end() const {
    auto bytes = read_whole(agent_side.get());
    return bytes ? *bytes : std::string("<read failed>");
  }
};

std::string large_line(char filler) { return std::string(kLarge, filler) + "\n"; }

// Sends `lines` from another thread to an agent that does not read yet, then
// reads; the sender must return before anything was read.
void expect_sent_without_waiting_and_received_in_order(std::vector<std::string> const& lines) {
  Stalled s;
  std::string expected;
  for (auto const& line : lines) expected += line;
  auto sending = std::async(std::launch::async, [&] {
    bool all = true;
    for (auto const& line : lines) all = all && s.input.send(line);
    return all;
  });
  bool const returned = sending.wait_for(kHang) == std::future_status::ready;
  // Read either way, so that a sender stuck in the pipe gets out.
  std::string received;
  std::thread reader([&] { received = s.read_bytes(expected.size()); });
  sending.wait();
  reader.join();
  EXPECT_TRUE(returned) << "a sender waited for the agent to read";
  EXPECT_TRUE(sending.get());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "lines lost, cut or out of order";
}

std::vector<std::string> numbered_lines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back("{\"n\":" + std::to_string(i) + "}\n");
  return lines;
}

TEST(AgentInput, SendersNeverWaitForAFullPipeAndEveryLineArrivesInOrder) {
  std::vector<std::string> lines = numbered_lines(1000);
  lines.insert(lines.begin(), large_line('a'));
  expect_sent_without_waiting_and_received_in_order(lines);
}

TEST(AgentInput, ShortLinesThatFillThePipeWaitInTheQueueAndArriveInOrder) {
  // Short lines leave from the sender while the pipe has room; once it is
  // full they queue behind each other, and none overtakes another.
  expect_sent_without_waiting_and_received_in_order(numbered_lines(20000));
}

TEST(AgentInput, CloseAfterSendsToAReadingAgentDeliversThemFirst) {
  // The answer to "quit" is queued just before the disconnect: an agent whose
  // pipe has room gets it. Many rounds, since the writer thread may or may not
  // have taken the lines when close() comes.
  for (int round = 0; round < 200; ++round) {
    Stalled s;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      std::string line = "{\"id\":" + std::to_string(i) + ",\"type\":\"host-result\",\"value\":true}\n";
      ASSERT_TRUE(s.input.send(line));
      expected += line;
    }
    s.input.close();
    ASSERT_EQ(s.read_to_end(), expected) << "round " << round;
  }
}

TEST(AgentInput, CloseDuringABlockedWriteReleasesThePipeThoughNobodyReads) {
  // The agent is ended right after the close; what holds its input now (a
  // descendant that never reads) must not keep the writer, its batch or the
  // pipe.
  Stalled s;
  ASSERT_TRUE(s.input.send(large_line('a')));
  s.wait_until_full();
  ASSERT_TRUE(s.input.send("{\"after\":true}\n"));
  auto closing = std::async(std::launch::async, [&] { s.input.close(); });
  bool const returned = closing.wait_for(kHang) == std::future_status::ready;
  // Asked for nothing, the read end reports only its last writer's close.
  pollfd end{.fd = s.agent_side.get(), .events = 0, .revents = 0};
  bool const released = ::poll(&end, 1, static_cast<int>(std::chrono::milliseconds(kHang).count())) == 1;
  std::string const received = s.read_to_end();  // ends a writer still waiting for room
  closing.wait();
  EXPECT_TRUE(returned) << "close waited for the agent to read";
  EXPECT_TRUE(released) << "the write end stayed open while nobody read";
  EXPECT_FALSE(s.input.is_open());
  // What the pipe took went out; the rest of the batch was dropped.
  EXPECT_LT(received.size(), kLarge);
  EXPECT_TRUE(large_line('a').starts_with(received));
  auto after = s.input.send("{}\n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Agent service is not connected.");
}

TEST(AgentInput, FailedWriteReportsEveryLineNotWrittenInOrder) {
  Stalled s;
  std::mutex mutex;  // guards reports
  std::vector<std::string> reports;
  std::promise<void> all_reported;
  auto report = [&](char const* name) {
    return [&, name](std::string const& error) {
      std::lock_guard lock(mutex);
      reports.push_back(std::string(name) + ": " + error);
      if (reports.size() == 3) all_reported.set_value();
    };
  };
  ASSERT_TRUE(s.input.send(large_line('a'), report("a")));
  s.wait_until_full();
  ASSERT_TRUE(s.input.send("{\"b\":1}\n", report("b")));
  ASSERT_TRUE(s.input.send("{\"c\":1}\n", report("c")));
  s.agent_side.reset();  // the agent is gone
  ASSERT_EQ(all_reported.get_future().wait_for(kHang), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, (std::vector<std::string>{"a: Broken pipe (os error 32)", "b: Broken pipe (os error 32)",
                                               "c: Broken pipe (os error 32)"}));
  // Connected still (only a disconnect ends that), but nothing more is taken.
  EXPECT_TRUE(s.input.is_open());
  auto later = s.input.send("{}\n");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "Broken pipe (os error 32)");
}

TEST(AgentInput, AShortLineToAnAgentThatClosedItsInputFailsAtOnce) {
  // "app-quit" or a window's close: the caller goes ahead when the send
  // fails, so a line the pipe refused must not count as sent.
  Stalled s;
  s.agent_side.reset();
  auto const quit = s.input.send("{\"type\":\"app-quit\"}\n");
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().text(), "Broken pipe (os error 32)");
  auto const later = s.input.send("{}\n");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "Broken pipe (os error 32)");
}

TEST(AgentInput, AnAgentTooFarBehindIsCutOffAndWhatWaitsForItIsDropped) {
  // A bound of four large lines and a short one: the first is under way, the
  // rest wait behind it.
  Stalled s(4 * (kLarge + 1 + kQueuedLineCost) + 3 + kQueuedLineCost);
  std::atomic<int> reported{0};
  auto const count = [&](std::string const&) { ++reported; };
  for (char filler : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(s.input.send(large_line(filler), count)) << filler;
  s.wait_until_full();
  ASSERT_TRUE(s.input.send("{}\n", count)) << "a line that just fits was refused";
  EXPECT_FALSE(s.input.take_cut_off());

  auto const beyond = s.input.send(large_line('e'), count);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(), kAgentStoppedText);
  EXPECT_TRUE(s.input.take_cut_off());
  EXPECT_FALSE(s.input.take_cut_off()) << "the agent would be ended twice";
  auto const later = s.input.send("{}\n", count);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), kAgentStoppedText);

  // The agent is ended: the write under way breaks, and no line is reported
  // as not written (the disconnect fails their requests as stopped).
  s.agent_side.reset();
  s.input.close();
  EXPECT_EQ(reported.load(), 0);
  EXPECT_FALSE(s.input.is_open());
}

// Bytes the allocator has handed out and not taken back, signed: the heap
// may also shrink between two looks.
long long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 const info = ::mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

// Queues tiny lines behind a stalled one until the agent is cut off and
// reports the most the heap grew by; it is looked at every so often, the last
// look just before the cut-off. Runs in a process of its own, where only the
// lines' sender and writer run: another test's threads, still freeing what
// they held, would move the figure either way.
[[noreturn]] void tiny_lines_child(std::size_t bound) {
  Stalled s(bound);
  // More than the pipe holds, well under the bound.
  if (!s.input.send(std::string(bound / 4, 'a') + "\n")) finish(false, "the stalled line was not sent");
  if (!s.fills_in_time()) finish(false, "the pipe never filled");
  long long const before = heap_in_use();
  long long most = before;
  long long sent = 0;
  for (;;) {
    if (sent % 64 == 0) most = std::max(most, heap_in_use());
    if (!s.input.send("{}\n")) break;
    ++sent;
  }
  long long const held = std::max(most, heap_in_use()) - before;
  s.agent_side.reset();
  auto const limit = static_cast<long long>(bound + bound / 4);
  std::string const figures = std::to_string(sent) + " lines of 3 bytes held " + std::to_string(held) +
                              " bytes, over a bound of " + std::to_string(bound);
  // At least the lines' own bytes: a look that missed the queue would pass any bound.
  if (held < 3 * sent) finish(false, "the heap did not show the queued lines: " + figures);
  finish(held < limit, figures);
}

TEST(AgentInput, TinyLinesForAnAgentThatDoesNotReadHoldNoMoreMemoryThanTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tiny_lines_child(1 << 20), ::testing::ExitedWithCode(0), "");
}

TEST(AgentInput, BytesOfABatchCountOnlyUntilTheyAreWritten) {
  // Three lines queue behind a stalled one and leave as one batch; once the
  // agent has read two of them, only the third still waits.
  Stalled s(4 * (kLarge + 1 + kQueuedLineCost) + 3 + kQueuedLineCost);
  ASSERT_TRUE(s.input.send(large_line('x')));
  s.wait_until_full();
  for (char filler : {'a', 'b', 'c'}) ASSERT_TRUE(s.input.send(large_line(filler))) << filler;
  std::string received = s.read_bytes(3 * (kLarge + 1));
  ASSERT_EQ(received.size(), 3 * (kLarge + 1));
  EXPECT_EQ(received.back(), '\n');
  EXPECT_EQ(received[received.size() - 2], 'b');

  for (char filler : {'d', 'e'}) EXPECT_TRUE(s.input.send(large_line(filler))) << filler << ": cut off";
  // A cut-off connection ends at the close, so the read below ends too.
  if (s.input.take_cut_off()) {
    ADD_FAILURE() << "an agent that read its lines was cut off";
    s.input.close();
  }
  received = s.read_bytes(3 * (kLarge + 1));
  EXPECT_EQ(received, large_line('c') + large_line('d') + large_line('e'));
}

TEST(AgentInput, WrittenLinesNoLongerCountTowardsTheBound) {
  // Eight times the bound in all, to an agent that reads: never cut off.
  constexpr int kLines = 32;
  Stalled s(4 * (kLarge + 1 + kQueuedLineCost));
  std::atomic<int> read_lines{0};
  std::string received;
  std::thread reader([&] {
    for (int i = 0; i < kLines; ++i) {
      received += s.read_bytes(kLarge + 1);
      ++read_lines;
    }
  });
  bool all_sent = true;
  for (int i = 0; i < kLines && all_sent; ++i) {
    // At most three lines behind the reader, under the bound of four.
    auto const deadline = std::chrono::steady_clock::now() + kHang;
    while (read_lines.load() < i - 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    all_sent = static_cast<bool>(s.input.send(large_line(static_cast<char>('a' + i % 26))));
  }
  if (!all_sent) s.input.close();  // lets the reader finish
  reader.join();
  EXPECT_TRUE(all_sent) << "cut off after " << read_lines.load() << " lines were read";
  EXPECT_EQ(received.size(), std::size_t{kLines} * (kLarge + 1));
}

}  // namespace
}  // namespace mb
