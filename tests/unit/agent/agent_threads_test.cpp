// Starting the agent service's threads when the system cannot start one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "context/app_context.h"
#include "core/fd.h"
#include "framework/app_core.h"
#include "agent/agent_launcher.h"
#include "agent/boot_record.h"
#include "agent/bridge.h"
#include "unit/agent/threads_cannot_start.h"

namespace mb {
namespace {

TEST(AgentThreads, ThreadThatCannotStartIsTheError) {
  ::signal(SIGPIPE, SIG_IGN);
  auto core = std::make_shared<fw::AppCore>(context::build_app_context(context::embedded_startup_assets()));
  core->self = core;
  fw::AppHandle app(core);
  auto bridge = std::make_shared<Bridge>();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd agent_stdout(ends[1]);  // the agent's end of its output

  Result<void> started;
  {
    ThreadsCannotStart blocked;
    ASSERT_FALSE(thread_starts()) << "threads still start: the fixture shows nothing";
    started = start_agent_threads(app, bridge, bridge->advance_generation(), std::make_shared<BootRecord>(),
                                  Fd(ends[0]), Fd());
  }
  ASSERT_FALSE(started);
  std::string const text = started.error().text();
  EXPECT_TRUE(text.starts_with("failed to spawn thread: ")) << text;
  EXPECT_GT(text.size(), std::string("failed to spawn thread: ").size());
  // No reader was left holding the agent's output.
  char byte = 'x';
  EXPECT_EQ(::write(agent_stdout.get(), &byte, 1), -1);
}

}  // namespace
}  // namespace mb
