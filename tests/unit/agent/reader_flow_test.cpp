// The reader under a flood while the main loop stands still: a real Bridge,
// real pipes and the real main-thread dispatch.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "agent/bridge.h"
#include "agent/channel_reader.h"
#include "agent/host_request.h"
#include "context/app_context.h"
#include "core/fd.h"
#include "framework/app_core.h"
#include "framework/dispatch.h"

namespace mb {
namespace {

// Far more than the reader may hand on and the pipe holds.
constexpr int kFlood = 200'000;

TEST(ChannelReader, StopsReadingWhileTheMainLoopHasNotTakenWhatItWasHandedAndLosesNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  fw::detail::mark_main_thread();
  auto core = std::make_shared<fw::AppCore>(context::build_app_context(context::embedded_startup_assets()));
  core->self = core;
  fw::AppHandle app(core);
  app.manage(std::make_shared<HostRequestTable>(HostRequestTable{{
      {"ping", HostThread::Main, [](HostCall const&) -> HostReply { return json::Value(true); }},
  }}));
  auto bridge = std::make_shared<Bridge>();
  int to_agent[2], to_host[2];
  ASSERT_EQ(::pipe2(to_agent, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(to_host, O_CLOEXEC), 0);
  Fd agent_input(to_agent[0]), agent_output(to_host[1]);
  ASSERT_TRUE(bridge->open_input(Fd(to_agent[1])));
  std::uint64_t const generation = bridge->advance_generation();
  std::thread reader(agent_reader_thread, app, bridge, Fd(to_host[0]), Fd(), generation);

  // The agent writes until its pipe is full, while nothing runs the main loop.
  ASSERT_EQ(::fcntl(agent_output.get(), F_SETFL, O_NONBLOCK), 0);
  int written = 0;
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (written < kFlood && std::chrono::steady_clock::now() < give_up) {
    std::string const line = "{\"type\":\"host\",\"id\":" + std::to_string(written + 1) + ",\"method\":\"ping\"}\n";
    ssize_t const n = ::write(agent_output.get(), line.data(), line.size());
    if (n < 0 && errno == EAGAIN) {
      // Full for a moment only, while the reader still takes lines?
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::write(agent_output.get(), line.data(), line.size()) < 0 && errno == EAGAIN) break;
    } else {
      ASSERT_EQ(n, static_cast<ssize_t>(line.size()));
    }
    ++written;
  }
  EXPECT_LT(written, kFlood) << "the reader took every line while the main loop stood still";

  // Once the loop runs, every request that was written is answered.
  int answered = 0;
  std::string partial;
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < written && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    char buffer[65536];
    ssize_t const n = ::read(agent_input.get(), buffer, sizeof buffer);
    if (n <= 0) continue;
    partial.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
      std::string const expected =
          "{\"id\":" + std::to_string(answered + 1) + ",\"type\":\"host-result\",\"value\":true}";
      if (partial.compare(0, end, expected) == 0) ++answered;
    }
  }
  EXPECT_EQ(answered, written) << "requests lost or answered out of order";

  agent_output.reset();
  reader.join();
}

}  // namespace
}  // namespace mb
