// Messages per second and bytes per second through the channel in both
// directions: send_app_message into an echo agent (/bin/cat), and the reader's
// framing and envelope decoding on what comes back.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "core/json_value.h"
#include "src/agent/agent_process.h"
#include "src/agent/bridge.h"
#include "src/agent/channel_writer.h"
#include "src/agent/channel_framing.h"

namespace mb {
namespace {

void EchoRoundTrip(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  char const* env[] = {nullptr};
  // Started as the launcher starts an agent: from its verified image.
  auto digest = updates::hash_regular_file("/bin/cat");
  struct stat status {};
  if (!digest || ::stat("/bin/cat", &status) != 0) {
    state.SkipWithError("cannot read /bin/cat");
    return;
  }
  auto image = updates::open_verified_agent("/bin/cat", {*digest, std::uint64_t(status.st_size), true});
  if (!image) {
    state.SkipWithError("cannot read /bin/cat");
    return;
  }
  auto agent = spawn_agent(*image, "/bin/cat", "/", agent_environment_block(env, "/tmp"));
  if (!agent) {
    state.SkipWithError("cannot start /bin/cat");
    return;
  }
  Bridge bridge;
  if (auto opened = bridge.writer.open(std::move(agent->input)); !opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  std::size_t const payload = static_cast<std::size_t>(state.range(0));
  json::Value message(json::Object{{"type", "event"}, {"channel", "pinewell:event"}, {"value", std::string(payload, 'x')}});
  std::size_t const batch = 64;
  LineReader reader(agent->output.get());
  std::size_t line_bytes = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t i = 0; i < batch; ++i) (void)send_app_message(bridge, message);
    });
    for (std::size_t i = 0; i < batch; ++i) {
      auto line = reader.next_line();
      if (!line || !*line) {
        state.SkipWithError("echo ended");
        break;
      }
      line_bytes = (*line)->size();
      auto envelope = decode_envelope(**line);
      benchmark::DoNotOptimize(envelope);
    }
    writer.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  // Each message crosses the pipe twice: to the agent and back.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * line_bytes * 2));
  bridge.writer.close();
  ::kill(agent->child.pid, SIGKILL);
  ::waitpid(agent->child.pid, nullptr, 0);
}
BENCHMARK(EchoRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace mb
