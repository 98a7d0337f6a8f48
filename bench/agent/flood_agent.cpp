// bench_agent_flood: an agent that floods its host once the page is ready,
// for FLOOD_SECONDS (20 by default) or with a burst of a set size, in one of
// these kinds (FLOOD_KIND):
// - host: cheap host requests, many per write;
// - event: 64 KiB events to the main page;
// - page-calls: a pet window's page floods the host with its own framework
//   calls while the agent sends a host request every 20 ms and notes how long
//   each took to be answered;
// - stuck-page: 64 KiB events to a pet page that has an alert() open while
//   the main page calls the agent, one call after the other (the page notes
//   how long its calls took);
// - slow-page: a burst of 6,000 events of 1 KiB to a pet page that spends
//   2 ms on each;
// - many-stuck-windows: 30 pet pages with an alert() open, each sent 5,000
//   events of 4 KiB, in turn;
// - slow-page-behind: a burst of 10,000 events of 1 KiB to a pet page that
//   spends 20 ms on each, while the agent sends a host request and an event
//   for the main page every 20 ms and notes how long each request took;
// - agent-ends-behind: tiny events to a pet page that spends 20 ms on each,
//   more than the host's budget holds; once the host has stopped reading
//   them (the agent's output pipe is full), the agent kills itself
//   (SIGKILL). The main page starts the agent again when it hears that the
//   service stopped: that agent notes when its bootstrap came and asks the
//   host to quit.
// Pets have a pet's size, side by side on the screen.
// It notes the host's resident memory before the flood and its highest
// during it and until the pets' counts have settled; the pages count the
// flood's events they ran and the main page notes the longest gap between its
// animation frames. All go to $BENCH_REPORT, then the agent asks the host to
// quit; the memory figures go to $BENCH_REPORT.flood as soon as the flood
// ends, for a host that never catches up (agent-ends-behind: with the
// agent's pid and when it was killed). Its writes block when the host
// stops reading, so the flood goes only as fast as the host takes it, or at
// most FLOOD_RATE lines a second.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

Value event(char const* channel, Value value, char const* window = "main") {
  return Object{{"type", "event"}, {"channel", channel}, {"window", window}, {"value", std::move(value)}};
}

enum class Kind { host, event, page_calls, stuck_page, slow_page, many_stuck, slow_page_behind, agent_ends_behind };

char const* kind_name(Kind kind) {
  switch (kind) {
    case Kind::host: return "host";
    case Kind::event: return "event";
    case Kind::page_calls: return "page-calls";
    case Kind::stuck_page: return "stuck-page";
    case Kind::slow_page: return "slow-page";
    case Kind::many_stuck: return "many-stuck-windows";
    case Kind::slow_page_behind: return "slow-page-behind";
    case Kind::agent_ends_behind: return "agent-ends-behind";
  }
  return "";
}

constexpr char kPet[] = "pet-flood";
constexpr int kManyPets = 30;
constexpr std::uint64_t kManyEventsEach = 5000;
constexpr std::size_t kManyEventBytes = 4096;
constexpr std::uint64_t kSlowEvents = 6000;
constexpr std::size_t kSlowEventBytes = 1024;
constexpr int kSlowBusyMs = 2;
constexpr std::uint64_t kBehindEvents = 10000;
constexpr int kBehindBusyMs = 20;
// More tiny events than the host's budget (32 MiB) holds: each costs it about 300 bytes.
constexpr std::uint64_t kEndsBehindEvents = 150000;
constexpr std::size_t kTinyEventBytes = 100;
// A pet's count that has not changed for this long after the flood is its last.
constexpr auto kSettle = std::chrono::seconds(3);

std::vector<std::string> pet_names(Kind kind) {
  std::vector<std::string> names;
  if (kind == Kind::many_stuck) {
    for (int i = 0; i < kManyPets; ++i) names.push_back(std::string(kPet) + "-" + std::to_string(i));
  } else if (kind == Kind::page_calls || kind == Kind::stuck_page || kind == Kind::slow_page ||
             kind == Kind::slow_page_behind || kind == Kind::agent_ends_behind) {
    names.emplace_back(kPet);
  }
  return names;
}

// A pet's window: pet-sized, side by side on the screen.
Value pet_window(std::string const& name, std::size_t index) {
  constexpr double kSide = 160;
  return Object{{"window", name},
                {"width", kSide},
                {"height", kSide},
                {"x", static_cast<double>(index % 6) * kSide},
                {"y", static_cast<double>(index / 6) * kSide}};
}

bool counts_pet_events(Kind kind) {
  return kind == Kind::stuck_page || kind == Kind::slow_page || kind == Kind::many_stuck ||
         kind == Kind::slow_page_behind;
}

bool times_requests(Kind kind) { return kind == Kind::page_calls || kind == Kind::slow_page_behind; }

// An event line of about `bytes`, the flood's unit.
std::string tick(std::size_t bytes, std::string const& window) {
  return line(event("flood/tick", std::string(bytes - 64, 'x'), window.c_str()));
}

// The timed host requests of page-calls: ids from here on.
constexpr std::uint64_t kTimedFirstId = 2'000'000;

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
  std::uint64_t pet_lines = 0;  // of those, events for the pets
  std::uint64_t bytes = 0;
  double flood_seconds = 0;
  Clock::time_point ended;
  std::atomic<std::uint64_t> answered{0};
  std::mutex timed_mutex;  // guards sent_at and waited_ms; a leaf lock
  std::vector<Clock::time_point> sent_at;  // of each timed request
  std::vector<double> waited_ms;           // from its write to its answer
  std::mutex pets_mutex;  // guards pet_ran and pet_changed; a leaf lock
  std::map<std::string, std::uint64_t> pet_ran;  // the flood's events each pet says it ran
  Clock::time_point pet_changed;
};

// Reader thread: a pet's count of the flood's events it ran.
void note_pet_count(Figures& figures, Value const& args) {
  std::string const name(bench::string_member(args, "name"));
  Value const* events = args.find("events");
  std::uint64_t const* count = events ? events->as_u64() : nullptr;
  if (name.empty() || !count) return;
  std::lock_guard lock(figures.pets_mutex);
  std::uint64_t& ran = figures.pet_ran[name];
  if (ran == *count) return;
  ran = *count;
  figures.pet_changed = Clock::now();
}

std::uint64_t pets_ran(Figures& figures) {
  std::lock_guard lock(figures.pets_mutex);
  std::uint64_t total = 0;
  for (auto const& [name, ran] : figures.pet_ran) total += ran;
  return total;
}

// Until the pets have run all that was sent to them, or their counts have
// not changed for kSettle since the flood ended.
void wait_for_pets(Figures& figures) {
  for (;;) {
    if (pets_ran(figures) >= figures.pet_lines) return;
    {
      std::lock_guard lock(figures.pets_mutex);
      if (Clock::now() - std::max(figures.ended, figures.pet_changed) >= kSettle) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The 99th percentile of what was measured, the unanswered counting as endless.
double p99_ms(Figures& figures) {
  std::lock_guard lock(figures.timed_mutex);
  std::vector<double> all = figures.waited_ms;
  all.resize(figures.sent_at.size(), 1e9);
  if (all.empty()) return 0;
  std::sort(all.begin(), all.end());
  return all[std::min(all.size() - 1, all.size() * 99 / 100)];
}

// Reader thread: the answer to a timed request.
void note_timed_answer(Figures& figures, std::string_view text) {
  auto const at = text.find("\"id\":");
  if (at == std::string_view::npos) return;
  std::uint64_t const id = std::strtoull(std::string(text.substr(at + 5, 24)).c_str(), nullptr, 10);
  if (id < kTimedFirstId) return;
  std::lock_guard lock(figures.timed_mutex);
  if (id - kTimedFirstId >= figures.sent_at.size()) return;
  figures.waited_ms.push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - figures.sent_at[id - kTimedFirstId]).count());
}

// Whether the host has stopped reading: our output pipe holds all it can
// (whole pages: a partly filled last one may leave some room).
bool output_full() {
  int unread = 0;
  int const capacity = ::fcntl(1, F_GETPIPE_SZ);
  if (capacity <= 0 || ::ioctl(1, FIONREAD, &unread) != 0) return false;
  return unread > capacity - static_cast<int>(::sysconf(_SC_PAGESIZE));
}

double monotonic_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Writes for `seconds`, then asks the page for its figures.
Object memory_report(Figures& figures, Kind kind) {
  Object report{{"kind", kind_name(kind)},            {"beforeKib", figures.before_kib},
                {"peakKib", figures.peak_kib.load()},  {"endKib", figures.end_kib},
                {"lines", figures.lines},              {"bytes", figures.bytes},
                {"answered", figures.answered.load()}, {"floodSeconds", figures.flood_seconds}};
  if (times_requests(kind)) {
    report.set("hostP99Ms", p99_ms(figures));
    std::lock_guard lock(figures.timed_mutex);
    report.set("timedAnswered", static_cast<std::uint64_t>(figures.waited_ms.size()));
  }
  if (counts_pet_events(kind)) report.set("petEvents", pets_ran(figures));
  return report;
}

// page-calls and slow-page-behind: a host request every 20 ms while a pet
// page floods or is behind, and with `main_events` an event for the main
// page after each. The time a request waited for the agent's own pipe counts.
void timed_requests(Clock::time_point until, Figures& figures, bool main_events) {
  for (std::uint64_t n = 0; Clock::now() < until; ++n) {
    {
      std::lock_guard lock(figures.timed_mutex);
      figures.sent_at.push_back(Clock::now());
    }
    std::string text = line(host(kTimedFirstId + n, "window-geometry", Object{{"window", "main"}}));
    if (main_events) text += tick(256, "main");
    if (!write_out(text)) std::exit(1);
    figures.lines += main_events ? 2 : 1;
    figures.bytes += text.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last answers may still be on their way.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(figures.timed_mutex);
      if (figures.waited_ms.size() == figures.sent_at.size()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void flood(std::uint64_t pid, Kind kind, double seconds, double rate, Figures& figures) {
  auto const pets = pet_names(kind);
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
  Value const measure = kind == Kind::stuck_page ? Value(Object{{"calls", true}}) : Value();
  if (!write_out(line(event("flood/measure", measure)))) std::exit(1);
  if (kind == Kind::stuck_page || kind == Kind::many_stuck) {
    for (auto const& pet : pets) {
      if (!write_out(line(event("flood/alert", Object{{"name", pet}}, pet.c_str())))) std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else if (kind == Kind::slow_page || kind == Kind::slow_page_behind || kind == Kind::agent_ends_behind) {
    int const busy = kind == Kind::slow_page ? kSlowBusyMs : kBehindBusyMs;
    if (!write_out(line(event("flood/slow", Object{{"name", kPet}, {"busyMs", busy}}, kPet)))) std::exit(1);
  }
  // Written in turn, each counting `per_line` lines, until `total` lines
  // (a burst) or until `seconds` are over (total 0).
  std::vector<std::string> lines;
  std::uint64_t per_line = 1;
  std::uint64_t total = 0;
  auto const start = Clock::now();
  auto const until = start + std::chrono::duration<double>(seconds);
  switch (kind) {
    case Kind::page_calls:
      if (!write_out(line(event("flood/calls", Object{{"perTick", 2000}}, kPet)))) std::exit(1);
      timed_requests(std::chrono::time_point_cast<Clock::duration>(until), figures, false);
      break;
    case Kind::slow_page_behind: {
      // The burst goes on its own thread, as an engine's other work would:
      // the timed requests wait behind it only if the host stops reading.
      std::uint64_t burst_bytes = 0;
      std::thread burst([&] {
        std::string const text = tick(kSlowEventBytes, kPet);
        for (std::uint64_t n = 0; n < kBehindEvents; ++n) {
          if (!write_out(text)) std::exit(1);
          burst_bytes += text.size();
        }
      });
      timed_requests(std::chrono::time_point_cast<Clock::duration>(until), figures, true);
      burst.join();
      figures.lines += kBehindEvents;
      figures.pet_lines += kBehindEvents;
      figures.bytes += burst_bytes;
      break;
    }
    case Kind::agent_ends_behind: {
      // The burst goes on its own thread, which the host holds up once the budget is full.
      static std::atomic<std::uint64_t> written{0};
      std::thread([] {
        std::string const text = tick(kTinyEventBytes, kPet);
        for (std::uint64_t n = 0; n < kEndsBehindEvents; ++n) {
          if (!write_out(text)) std::exit(1);
          written.fetch_add(1);
        }
      }).detach();
      // Held, not merely slow: the pipe is full and no line went through for a second.
      for (;;) {
        std::uint64_t const before = written.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (output_full() && written.load() == before) break;
      }
      figures.ended = Clock::now();
      figures.flood_seconds = std::chrono::duration<double>(figures.ended - start).count();
      flooding.store(false);
      sampler.join();
      Object report = memory_report(figures, kind);
      report.set("agentPid", static_cast<std::uint64_t>(::getpid()));
      report.set("killedAt", monotonic_seconds());
      std::string const partial = std::string(std::getenv("BENCH_REPORT")) + ".flood";
      if (!mb::write_file_atomically(partial, mb::json::to_compact(Value(std::move(report))))) std::exit(1);
      ::kill(::getpid(), SIGKILL);
      return;
    }
    case Kind::event: lines.push_back(tick(65536, "main")); break;
    case Kind::stuck_page: lines.push_back(tick(65536, kPet)); break;
    case Kind::slow_page:
      lines.push_back(tick(kSlowEventBytes, kPet));
      total = kSlowEvents;
      break;
    case Kind::many_stuck:
      for (auto const& pet : pets) lines.push_back(tick(kManyEventBytes, pet));
      total = kManyEventsEach * pets.size();
      break;
    case Kind::host: {
      // A method the host does not have: performed on the main thread as any
      // other, at the least cost, and answered with an error. Ids far above the
      // agent's own requests; answers are only counted.
      std::string batch;
      for (std::uint64_t i = 0; i < 512; ++i) batch += line(host(1'000'000 + i, "flood-ping", Object{{"n", i}}));
      lines.push_back(std::move(batch));
      per_line = 512;
      break;
    }
  }
  for (std::size_t next = 0; !lines.empty(); next = (next + 1) % lines.size()) {
    auto const now = Clock::now();
    if (total > 0 ? figures.lines >= total : now >= until) break;
    if (rate > 0) {
      auto const due = start + std::chrono::duration<double>(static_cast<double>(figures.lines) / rate);
      if (due > now) std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
    }
    if (!write_out(lines[next])) std::exit(1);
    figures.lines += per_line;
    if (counts_pet_events(kind)) figures.pet_lines += per_line;
    figures.bytes += lines[next].size();
  }
  figures.ended = Clock::now();
  figures.flood_seconds = std::chrono::duration<double>(figures.ended - start).count();
  figures.end_kib = rss_kib(pid);
  if (counts_pet_events(kind)) wait_for_pets(figures);
  flooding.store(false);
  sampler.join();
  if (!write_out(line(event("flood/closing", Value())))) std::exit(1);
  // The pets go before the report: a stuck one runs nothing more.
  for (std::size_t i = 0; i < pets.size(); ++i) {
    if (!write_out(line(host(100 + i, "window-op", Object{{"window", pets[i]}, {"op", "destroy"}})))) std::exit(1);
  }
  std::string const partial = std::string(std::getenv("BENCH_REPORT")) + ".flood";
  if (!mb::write_file_atomically(partial, mb::json::to_compact(Value(memory_report(figures, kind))))) std::exit(1);
  if (!write_out(line(event("flood/report", Value())))) std::exit(1);
}

}  // namespace

int main() {
  std::string const kind_text = std::getenv("FLOOD_KIND") ? std::getenv("FLOOD_KIND") : "host";
  Kind kind = Kind::host;
  for (Kind each : {Kind::event, Kind::page_calls, Kind::stuck_page, Kind::slow_page, Kind::many_stuck,
                    Kind::slow_page_behind, Kind::agent_ends_behind}) {
    if (kind_text == kind_name(each)) kind = each;
  }
  auto const pets = pet_names(kind);
  bool const with_pet = !pets.empty();
  std::size_t pets_ready = 0;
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
        if (times_requests(kind)) note_timed_answer(figures, text);
        continue;
      }
      auto parsed = mb::json::parse(text);
      if (!parsed) continue;
      Value const& message = *parsed;
      std::string_view const type = bench::string_member(message, "type");
      std::string_view const method = bench::string_member(message, "method");
      Value const* id = message.find("id");
      Value const result = Object{{"type", "result"}, {"id", id ? *id : Value()}, {"value", true}};
      std::string const killed = std::string(std::getenv("BENCH_REPORT")) + ".flood";
      if (type == "bootstrap" && kind == Kind::agent_ends_behind && std::filesystem::exists(killed)) {
        // The agent the main page started again: when it came is the figure.
        Object report{{"kind", kind_name(kind)}, {"restartedAt", monotonic_seconds()}};
        if (!mb::write_file_atomically(std::getenv("BENCH_REPORT"), mb::json::to_compact(Value(std::move(report)))))
          return 1;
        if (!write_out(line(host(4, "quit", Object{})))) return 1;
      } else if (type == "bootstrap") {
        if (Value const* pid = message.find("hostPid"); pid && pid->as_u64()) host_pid = *pid->as_u64();
        Value const* version = message.find("version");
        std::string out = line(host(1, "update-ready", Object{{"version", version ? *version : Value()}}));
        out += line(host(2, "window-create", Object{{"window", "main"}}));
        out += line(host(3, "window-op", Object{{"window", "main"}, {"op", "show"}}));
        if (!write_out(out)) return 1;
      } else if (type == "invoke" && method == "ready" && with_pet) {
        std::string out = line(result);
        for (std::size_t i = 0; i < pets.size(); ++i) {
          out += line(host(200 + 2 * i, "window-create", pet_window(pets[i], i)));
          out += line(host(201 + 2 * i, "window-op", Object{{"window", pets[i]}, {"op", "show"}}));
        }
        if (!write_out(out)) return 1;
      } else if (type == "invoke" && method == (with_pet ? "pet-ready" : "ready") && !flooder.joinable()) {
        if (!write_out(line(result))) return 1;
        if (with_pet && ++pets_ready < pets.size()) continue;
        flooder = std::thread(flood, host_pid, kind, seconds, rate, std::ref(figures));
      } else if (type == "invoke" && method == "pet-count") {
        if (Value const* args = message.find("args")) note_pet_count(figures, *args);
        if (!write_out(line(result))) return 1;
      } else if (type == "invoke" && method == "report") {
        flooder.join();
        double const drain = std::chrono::duration<double>(Clock::now() - figures.ended).count();
        Object report = memory_report(figures, kind);
        report.set("page", *message.find("args"));
        report.set("afterKib", rss_kib(host_pid));
        report.set("drainSeconds", drain);
        if (!mb::write_file_atomically(std::getenv("BENCH_REPORT"), mb::json::to_compact(Value(std::move(report)))))
          return 1;
        if (!write_out(line(result) + line(host(4, "quit", Object{})))) return 1;
      } else if (type == "invoke") {
        if (!write_out(line(result))) return 1;
      } else if (type == "app-quit") {
        if (!write_out(line(host(5, "quit", Object{})))) return 1;
      }
    }
    pending.erase(0, start);
  }
  if (flooder.joinable()) flooder.join();
  return 0;
}
