// Messages per second and bytes per second through the channel in both
// directions: send_app_message into an echo agent (/bin/cat), and the reader's
// framing and envelope decoding on what comes back; beside the same lines
// written and read back through the raw pipe, with no JSON and no framing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "agent/agent_process.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "agent/channel_framing.h"

namespace mb {
namespace {

constexpr std::size_t kBatch = 64;

// /bin/cat started as the launcher starts an agent: from its verified image.
std::optional<SpawnedAgent> start_echo(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  char const* env[] = {nullptr};
  auto digest = updates::hash_regular_file("/bin/cat");
  struct stat status {};
  if (!digest || ::stat("/bin/cat", &status) != 0) {
    state.SkipWithError("cannot read /bin/cat");
    return std::nullopt;
  }
  auto image = updates::open_verified_agent("/bin/cat", {*digest, std::uint64_t(status.st_size), true});
  if (!image) {
    state.SkipWithError("cannot read /bin/cat");
    return std::nullopt;
  }
  auto agent = spawn_agent(*image, "/bin/cat", "/", agent_environment_block(env, "/tmp"));
  if (!agent) {
    state.SkipWithError("cannot start /bin/cat");
    return std::nullopt;
  }
  return std::move(*agent);
}

void end_echo(SpawnedAgent& agent) {
  ::kill(agent.child.pid, SIGKILL);
  ::waitpid(agent.child.pid, nullptr, 0);
}

json::Value event_of(std::size_t payload) {
  return json::Value(json::Object{{"type", "event"}, {"channel", "pinewell:event"}, {"value", std::string(payload, 'x')}});
}

void count(benchmark::State& state, std::size_t line_bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  // Each message crosses the pipe twice: to the agent and back.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * line_bytes * 2));
}

void EchoRoundTrip(benchmark::State& state) {
  auto agent = start_echo(state);
  if (!agent) return;
  Bridge bridge;
  if (auto opened = bridge.open_input(std::move(agent->input)); !opened) {
    state.SkipWithError(opened.error().text().c_str());
    end_echo(*agent);
    return;
  }
  json::Value const message = event_of(static_cast<std::size_t>(state.range(0)));
  LineReader reader(agent->output.get());
  std::size_t line_bytes = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t i = 0; i < kBatch; ++i) (void)send_app_message(bridge, message);
    });
    for (std::size_t i = 0; i < kBatch; ++i) {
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
  count(state, line_bytes);
  bridge.disconnect();
  end_echo(*agent);
}

// The reference: the same line, already serialised, written whole and read
// back in 8192-byte reads until as many line feeds came back.
void RawPipeRoundTrip(benchmark::State& state) {
  auto agent = start_echo(state);
  if (!agent) return;
  std::string const line = json::to_compact(event_of(static_cast<std::size_t>(state.range(0)))) + "\n";
  std::array<char, 8192> buffer{};
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t i = 0; i < kBatch; ++i) (void)write_all(agent->input.get(), ByteView(line));
    });
    for (std::size_t ends = 0; ends < kBatch;) {
      ssize_t const n = ::read(agent->output.get(), buffer.data(), buffer.size());
      if (n <= 0) {
        state.SkipWithError("echo ended");
        break;
      }
      ends += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    }
    writer.join();
  }
  count(state, line.size());
  agent->input.reset();
  end_echo(*agent);
}
BENCHMARK(RawPipeRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(EchoRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace mb
