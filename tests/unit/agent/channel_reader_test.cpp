// The reader's blocking host requests when no thread can take them: a real
// Bridge, real pipes, and thread creation that really fails.
#include "agent/channel_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "context/app_context.h"
#include "core/fd.h"
#include "core/files.h"
#include "framework/app_core.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "agent/host_request.h"
#include "unit/agent/child_verdict.h"
#include "unit/agent/threads_cannot_start.h"

namespace mb {
namespace {

// One line from `fd`, waiting for each piece of it as long as only a hung
// reader would take.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 120'000) != 1) return line + "<no answer>";
    if (::read(fd, &c, 1) != 1) return line + "<end>";
    line += c;
  }
  return line;
}

// An application with `table` installed, in a child process of its own.
fw::AppHandle app_with(HostRequestTable table) {
  ::signal(SIGPIPE, SIG_IGN);
  auto core = std::make_shared<fw::AppCore>(context::build_app_context(context::embedded_startup_assets()));
  core->self = core;
  fw::AppHandle app(core);
  app.manage(std::make_shared<HostRequestTable>(std::move(table)));
  return app;
}

// A connected agent as a test plays it: the ends of its two pipes, and the
// host's reader of its output running.
struct PlayedAgent {
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  Fd input;   // what the agent reads
  Fd output;  // what the agent writes
  std::thread reader;

  explicit PlayedAgent(fw::AppHandle const& app) {
    int to_agent[2], to_host[2];
    if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(to_host, O_CLOEXEC) != 0) finish(false, "no pipes");
    input.reset(to_agent[0]);
    output.reset(to_host[1]);
    if (!bridge->open_input(Fd(to_agent[1]))) finish(false, "the writer did not open");
    std::uint64_t const generation = bridge->advance_generation();
    reader = std::thread(agent_reader_thread, app, bridge, Fd(to_host[0]), Fd(), generation);
  }

  bool write(std::string const& line) {
    return static_cast<bool>(
        write_all(output.get(), ByteView(reinterpret_cast<std::uint8_t const*>(line.data()), line.size())));
  }

  // The agent's output ends; the reader finishes.
  void end_output() {
    output.reset();
    reader.join();
  }
};

// A launch or a disconnect elsewhere retired the connection and the next
// agent is connected: the end of its input that it reads.
Fd connect_next_agent(Bridge& bridge) {
  bridge.advance_generation();
  int next_agent[2];
  if (::pipe2(next_agent, O_CLOEXEC) != 0) finish(false, "no pipe");
  Fd next_input(next_agent[0]);
  if (!bridge.open_input(Fd(next_agent[1]))) finish(false, "the next writer did not open");
  return next_input;
}

// A "memory" request arrives while no thread can start: the agent gets an
// error answer for it, and a request after that is served as usual.
[[noreturn]] void unstartable_request_child() {
  auto app = app_with(HostRequestTable{{
      {"memory", HostThread::Blocking, [](HostCall const&) -> HostReply { return json::Value(true); }},
  }});
  PlayedAgent agent(app);

  std::string refused;
  {
    ThreadsCannotStart blocked;
    if (thread_starts()) finish(false, "threads still start: the fixture shows nothing");
    if (!agent.write("{\"type\":\"host\",\"id\":7,\"method\":\"memory\",\"args\":{}}\n"))
      finish(false, "the request was not written");
    refused = read_line(agent.input.get());
  }
  (void)agent.write("{\"type\":\"host\",\"id\":8,\"method\":\"memory\",\"args\":{}}\n");
  std::string const served = read_line(agent.input.get());
  agent.end_output();

  std::string const head = "{\"error\":\"failed to spawn thread: ";
  std::string const tail = "\",\"id\":7,\"type\":\"host-result\"}\n";
  bool const answered =
      refused.starts_with(head) && refused.ends_with(tail) && refused.size() > head.size() + tail.size();
  if (!answered) finish(false, "refused request answered with: " + refused);
  finish(served == "{\"id\":8,\"type\":\"host-result\",\"value\":true}\n", "later request answered with: " + served);
}

TEST(ChannelReader, BlockingRequestThatNoThreadCanTakeIsAnsweredWithTheFailure) {
  // A fresh process: its blocking pool has no thread yet that could take the
  // request after all.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(unstartable_request_child(), ::testing::ExitedWithCode(0), "");
}

// A line that reaches the reader after its connection was retired (a
// leftover descendant of the agent writes it) is not acted on.
[[noreturn]] void retired_reader_child() {
  std::atomic<int> performed{0};
  auto app = app_with(HostRequestTable{{
      {"memory", HostThread::Blocking, [&](HostCall const&) -> HostReply {
         ++performed;
         return json::Value(true);
       }},
  }});
  PlayedAgent agent(app);

  auto const request = [&](int id) {
    return agent.write("{\"type\":\"host\",\"id\":" + std::to_string(id) + ",\"method\":\"memory\"}\n");
  };
  // The reader runs and waits for the next line.
  if (!request(1)) finish(false, "the request was not written");
  std::string const first = read_line(agent.input.get());
  if (first != "{\"id\":1,\"type\":\"host-result\",\"value\":true}\n") finish(false, "first answer: " + first);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Fd const next_input = connect_next_agent(*agent.bridge);
  if (!request(2)) finish(false, "the leftover request was not written");
  agent.end_output();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a dispatched request would have run by now
  pollfd answered{.fd = next_input.get(), .events = POLLIN, .revents = 0};
  bool const next_got_an_answer = ::poll(&answered, 1, 0) == 1;
  if (performed.load() != 1) finish(false, "requests performed: " + std::to_string(performed.load()));
  if (next_got_an_answer) finish(false, "the next agent got an answer it never asked for: " + read_line(next_input.get()));
  finish(true, "");
}

TEST(ChannelReader, ARetiredReaderActsOnNoLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(retired_reader_child(), ::testing::ExitedWithCode(0), "");
}

// A request still being performed when its connection is retired (a message
// box the user answers later) answers nobody: its id means nothing to the
// next agent.
[[noreturn]] void late_answer_child() {
  std::atomic<bool> started{false}, answer{false};
  auto app = app_with(HostRequestTable{{
      {"message", HostThread::Blocking, [&](HostCall const&) -> HostReply {
         started = true;
         while (!answer.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         return json::Value(true);
       }},
  }});
  PlayedAgent agent(app);

  if (!agent.write("{\"type\":\"host\",\"id\":1,\"method\":\"message\"}\n")) finish(false, "the request was not written");
  for (int i = 0; i < 2000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!started.load()) finish(false, "the request never started");
  // The agent ends and the next one connects while the box is open.
  agent.bridge->disconnect();
  agent.end_output();
  Fd const next_input = connect_next_agent(*agent.bridge);
  answer = true;
  pollfd answered{.fd = next_input.get(), .events = POLLIN, .revents = 0};
  if (::poll(&answered, 1, 500) == 1) finish(false, "the next agent got the answer: " + read_line(next_input.get()));
  finish(true, "");
}

TEST(ChannelReader, AnAnswerThatOutlivesItsConnectionAnswersNobody) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(late_answer_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb
