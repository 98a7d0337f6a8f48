// bench_agent_echo: the benchmark's agent service in native code, so that the
// figures weigh the host rather than an interpreter. It does what
// echo_agent.py does: confirms its start, opens the main window, answers every
// "echo" invoke with its arguments, notes the host's CPU time and context
// switches at every "mark", writes the page's "report" with those notes to
// $BENCH_REPORT and asks the host to quit. It answers everything it has read
// before it reads again, in one write.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "message_members.h"
#include "process_figures.h"

namespace {

using mb::json::Object;
using mb::json::Value;

// The same figures as echo_agent.py's sample().
Value sample(std::uint64_t pid) {
  bench::ProcessFigures const f = bench::process_figures(pid);
  return Object{{"cpuTicks", f.cpu_ticks}, {"switches", f.switches}, {"mainSwitches", f.main_switches}};
}

Value host(std::uint64_t id, char const* method, Value args) {
  return Object{{"type", "host"}, {"id", id}, {"method", method}, {"args", std::move(args)}};
}

Value result(Value const& message, Value value) {
  Value const* id = message.find("id");
  return Object{{"type", "result"}, {"id", id ? *id : Value()}, {"value", std::move(value)}};
}

}  // namespace

int main() {
  std::uint64_t host_pid = 0;
  Object marks;
  std::string pending;
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    auto got = mb::read_some(0, buffer, sizeof buffer);
    if (!got || *got == 0) return 0;
    pending.append(buffer, *got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      auto parsed = mb::json::parse(std::string_view(pending).substr(start, end - start));
      if (!parsed) continue;
      Value const& message = *parsed;
      std::string_view const kind = bench::string_member(message, "type");
      std::string_view const method = bench::string_member(message, "method");
      Value const* args = message.find("args");
      std::size_t const before = out.size();
      if (kind == "bootstrap") {
        if (Value const* pid = message.find("hostPid"); pid && pid->as_u64()) host_pid = *pid->as_u64();
        Value const* version = message.find("version");
        mb::json::append_compact(host(1, "update-ready", Object{{"version", version ? *version : Value()}}), out);
        out += '\n';
        mb::json::append_compact(host(2, "window-create", Object{{"window", "main"}}), out);
        out += '\n';
        mb::json::append_compact(host(3, "window-op", Object{{"window", "main"}, {"op", "show"}}), out);
      } else if (kind == "invoke" && method == "mark") {
        marks.set(args && args->as_string() ? std::string(*args->as_string()) : std::string(), sample(host_pid));
        mb::json::append_compact(result(message, Value()), out);
      } else if (kind == "invoke" && method == "report") {
        std::string const file = std::getenv("BENCH_REPORT");
        std::string text = mb::json::to_compact(Object{{"page", args ? *args : Value()}, {"marks", marks}});
        if (!mb::write_file_atomically(file, text)) return 1;
        mb::json::append_compact(result(message, Value(true)), out);
        out += '\n';
        mb::json::append_compact(host(4, "quit", Object{}), out);
      } else if (kind == "invoke") {
        mb::json::append_compact(result(message, args ? *args : Value()), out);
      } else if (kind == "app-quit") {
        mb::json::append_compact(host(5, "quit", Object{}), out);
      }
      if (out.size() != before) out += '\n';
    }
    pending.erase(0, start);
    if (!out.empty()) {
      if (!mb::write_all(1, out)) return 1;
      out.clear();
    }
  }
}
