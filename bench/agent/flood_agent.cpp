// bench_agent_flood: an agent that floods its host for FLOOD_SECONDS (20 by
// default) once the page is ready, with cheap host requests
// (FLOOD_KIND=host, many per write) or with 64 KiB events
// to the page (FLOOD_KIND=event). It notes the host's resident memory before
// the flood, its highest during it and once the page has reported; the page
// notes the longest gap between its animation frames. Both go to
// $BENCH_REPORT, then the agent asks the host to quit; the memory figures go
// to $BENCH_REPORT.flood as soon as the flood ends, for a host that never
// catches up. Its writes block when the host stops reading, so the flood goes
// only as fast as the host takes it, or at most FLOOD_RATE lines a second.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "message_members.h"

namespace {

using mb::json::Object;
using mb::json::Value;
using Clock = std::chrono::steady_clock;

std::mutex g_out;  // one whole write at a time on standard output

bool write_out(std::string const& text) {
  std::lock_guard lock(g_out);
  return static_cast<bool>(mb::write_all(1, text));
}

std::string line(Value const& message) { return mb::json::to_compact(message) + "\n"; }

Value host(std::uint64_t id, char const* method, Value args) {
  return Object{{"type", "host"}, {"id", id}, {"method", method}, {"args", std::move(args)}};
}

Value event(char const* channel, Value value) {
  return Object{{"type", "event"}, {"channel", channel}, {"window", "main"}, {"value", std::move(value)}};
}

std::uint64_t rss_kib(std::uint64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string text; std::getline(status, text);) {
    if (text.rfind("VmRSS:", 0) == 0) return std::stoull(text.substr(6));
  }
  return 0;
}

struct Figures {
  std::uint64_t before_kib = 0;
  std::atomic<std::uint64_t> peak_kib{0};
  std::uint64_t end_kib = 0;  // when the agent stopped writing
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  double flood_seconds = 0;
  Clock::time_point ended;
  std::atomic<std::uint64_t> answered{0};
};

// Writes for `seconds`, then asks the page for its figures.
Object memory_report(Figures const& figures, bool events) {
  return Object{{"kind", events ? "event" : "host"},     {"beforeKib", figures.before_kib},
                {"peakKib", figures.peak_kib.load()},    {"endKib", figures.end_kib},
                {"lines", figures.lines},                {"bytes", figures.bytes},
                {"answered", figures.answered.load()},   {"floodSeconds", figures.flood_seconds}};
}

void flood(std::uint64_t pid, bool events, double seconds, double rate, Figures& figures) {
  // The page and the host settle first, so that "before" is where they stand.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  figures.before_kib = rss_kib(pid);
  figures.answered.store(0);  // the start-up requests' answers are in by now
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding.load()) {
      std::uint64_t const now = rss_kib(pid);
      if (now > figures.peak_kib.load()) figures.peak_kib.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  if (!write_out(line(event("flood/measure", Value())))) std::exit(1);
  std::string batch;
  std::uint64_t per_batch = 0;
  if (events) {
    batch = line(event("flood/tick", std::string(65536 - 64, 'x')));
    per_batch = 1;
  } else {
    // A method the host does not have: performed on the main thread as any
    // other, at the least cost, and answered with an error. Ids far above the
    // agent's own requests; answers are only counted.
    for (std::uint64_t i = 0; i < 512; ++i) batch += line(host(1'000'000 + i, "flood-ping", Object{{"n", i}}));
    per_batch = 512;
  }
  auto const start = Clock::now();
  auto const until = start + std::chrono::duration<double>(seconds);
  for (auto now = start; now < until; now = Clock::now()) {
    if (rate > 0) {
      auto const due = start + std::chrono::duration<double>(static_cast<double>(figures.lines) / rate);
      if (due > now) std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
    }
    if (!write_out(batch)) std::exit(1);
    figures.lines += per_batch;
    figures.bytes += batch.size();
  }
  figures.ended = Clock::now();
  figures.flood_seconds = std::chrono::duration<double>(figures.ended - start).count();
  figures.end_kib = rss_kib(pid);
  flooding.store(false);
  sampler.join();
  std::string const partial = std::string(std::getenv("BENCH_REPORT")) + ".flood";
  if (!mb::write_file_atomically(partial, mb::json::to_compact(Value(memory_report(figures, events))))) std::exit(1);
  if (!write_out(line(event("flood/report", Value())))) std::exit(1);
}

}  // namespace

int main() {
  char const* kind = std::getenv("FLOOD_KIND");
  bool const events = kind && std::string(kind) == "event";
  char const* seconds_text = std::getenv("FLOOD_SECONDS");
  double const seconds = seconds_text ? std::atof(seconds_text) : 20.0;
  char const* rate_text = std::getenv("FLOOD_RATE");
  double const rate = rate_text ? std::atof(rate_text) : 0.0;
  std::uint64_t host_pid = 0;
  Figures figures;
  std::thread flooder;
  std::string pending;
  char buffer[1 << 16];
  for (;;) {
    auto got = mb::read_some(0, buffer, sizeof buffer);
    if (!got || *got == 0) break;
    pending.append(buffer, *got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view const text = std::string_view(pending).substr(start, end - start);
      // Answers to the flood are only counted: parsing each would slow the reading.
      if (text.find("\"host-result\"") != std::string_view::npos) {
        figures.answered.fetch_add(1);
        continue;
      }
      auto parsed = mb::json::parse(text);
      if (!parsed) continue;
      Value const& message = *parsed;
      std::string_view const kind_text = bench::string_member(message, "type");
      std::string_view const method = bench::string_member(message, "method");
      Value const* id = message.find("id");
      Value const result = Object{{"type", "result"}, {"id", id ? *id : Value()}, {"value", true}};
      if (kind_text == "bootstrap") {
        if (Value const* pid = message.find("hostPid"); pid && pid->as_u64()) host_pid = *pid->as_u64();
        Value const* version = message.find("version");
        std::string out = line(host(1, "update-ready", Object{{"version", version ? *version : Value()}}));
        out += line(host(2, "window-create", Object{{"window", "main"}}));
        out += line(host(3, "window-op", Object{{"window", "main"}, {"op", "show"}}));
        if (!write_out(out)) return 1;
      } else if (kind_text == "invoke" && method == "ready" && !flooder.joinable()) {
        if (!write_out(line(result))) return 1;
        flooder = std::thread(flood, host_pid, events, seconds, rate, std::ref(figures));
      } else if (kind_text == "invoke" && method == "report") {
        flooder.join();
        double const drain = std::chrono::duration<double>(Clock::now() - figures.ended).count();
        Object report = memory_report(figures, events);
        report.set("page", *message.find("args"));
        report.set("afterKib", rss_kib(host_pid));
        report.set("drainSeconds", drain);
        if (!mb::write_file_atomically(std::getenv("BENCH_REPORT"), mb::json::to_compact(Value(std::move(report)))))
          return 1;
        if (!write_out(line(result) + line(host(4, "quit", Object{})))) return 1;
      } else if (kind_text == "invoke") {
        if (!write_out(line(result))) return 1;
      } else if (kind_text == "app-quit") {
        if (!write_out(line(host(5, "quit", Object{})))) return 1;
      }
    }
    pending.erase(0, start);
  }
  if (flooder.joinable()) flooder.join();
  return 0;
}
