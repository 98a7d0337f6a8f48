// The reader's blocking host requests when no thread can take them: a real
// Bridge, real pipes, and thread creation that really fails.
#include "agent/channel_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "unit/agent/threads_cannot_start.h"

namespace mb {
namespace {

// One line from `fd`, waiting at most ten seconds for each piece of it.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 10'000) != 1) return line + "<no answer>";
    if (::read(fd, &c, 1) != 1) return line + "<end>";
    line += c;
  }
  return line;
}

[[noreturn]] void finish(bool passed, std::string const& why) {
  if (!passed) std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(passed ? 0 : 1);
}

// A "memory" request arrives while no thread can start: the agent gets an
// error answer for it, and a request after that is served as usual.
[[noreturn]] void unstartable_request_child() {
  ::signal(SIGPIPE, SIG_IGN);
  auto core = std::make_shared<fw::AppCore>(context::build_app_context(context::embedded_startup_assets()));
  core->self = core;
  fw::AppHandle app(core);
  app.manage(std::make_shared<HostRequestTable>(HostRequestTable{{
      {"memory", HostThread::Blocking, [](HostCall const&) -> HostReply { return json::Value(true); }},
  }}));

  auto bridge = std::make_shared<Bridge>();
  int to_agent[2], to_host[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(to_host, O_CLOEXEC) != 0) finish(false, "no pipes");
  Fd agent_input(to_agent[0]), agent_output(to_host[1]);
  if (!bridge->open_input(Fd(to_agent[1]))) finish(false, "the writer did not open");
  std::uint64_t const generation = bridge->advance_generation();
  std::thread reader(agent_reader_thread, app, bridge, Fd(to_host[0]), generation);

  std::string refused;
  {
    ThreadsCannotStart blocked;
    if (thread_starts()) finish(false, "threads still start: the fixture shows nothing");
    std::string const line = "{\"type\":\"host\",\"id\":7,\"method\":\"memory\",\"args\":{}}\n";
    if (!write_all(agent_output.get(), ByteView(reinterpret_cast<std::uint8_t const*>(line.data()), line.size())))
      finish(false, "the request was not written");
    refused = read_line(agent_input.get());
  }
  std::string const later = "{\"type\":\"host\",\"id\":8,\"method\":\"memory\",\"args\":{}}\n";
  (void)write_all(agent_output.get(), ByteView(reinterpret_cast<std::uint8_t const*>(later.data()), later.size()));
  std::string const served = read_line(agent_input.get());
  agent_output.reset();
  reader.join();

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

}  // namespace
}  // namespace mb
