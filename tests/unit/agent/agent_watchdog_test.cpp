// The readiness watchdog with a short wait: a real Bridge, a real agent
// process, real update storage with a trial in progress.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/fd.h"
#include "core/sha256.h"
#include "agent/agent_lifecycle.h"
#include "agent/agent_process.h"
#include "agent/boot_record.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "agent/pending_requests.h"
#include "unit/updates/backup_test_support.h"
#include "updates/boot_selection.h"

namespace mb {
namespace {

namespace ut = updates::testing;
using namespace std::chrono_literals;

constexpr char kBootId[] = "boot-1";
constexpr char kNotFinished[] =
    "The updated engine did not finish starting. Reopen the app to recover the previous version.";
constexpr char kRecovery[] = "The engine did not finish starting. Recovery needs attention: {0}";

// A catalogue in another language, so that an untranslated text shows.
TranslationTable test_catalogue() {
  return {{kNotFinished, "Der Motor ist nicht fertig gestartet."}, {kRecovery, "Wiederherstellung: {0} (Hilfe)"}};
}

// A boot of the fixture's storage with an agent process connected to a Bridge
// and one request awaiting its answer.
struct Booted {
  ut::UpdateFixture storage;
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  BootRecord record;
  std::uint64_t generation = 0;
  pid_t pid = -1;
  Fd agent_output;
  std::optional<AgentReply> reply;
  std::map<std::string, std::string> profile_before;

  explicit Booted(bool pending_update) : storage(pending_update) {
    auto selection = updates::select_boot_runtime(storage.runtime, kBootId);
    if (!selection) throw std::runtime_error(selection.error().text());
    record.selection = *selection;
    record.boot_id = kBootId;
    record.update_runtime = std::make_shared<updates::UpdateRuntime const>(storage.runtime);
    profile_before = ut::profile_state(storage.runtime.data_dir);

    std::string const program = storage.scratch / "agent";
    std::string const script = "#!/bin/sh\nexec sleep 600\n";
    ut::write_file(program, script, 0755);
    auto image = updates::open_verified_agent(program, {sha256_hex(script), script.size(), true});
    if (!image) throw std::runtime_error(image.error().text());
    auto spawned = spawn_agent(*image, program, storage.scratch.path(), {"PATH=/usr/bin:/bin"});
    if (!spawned) throw std::runtime_error(spawned.error().text());
    generation = bridge->advance_generation();
    pid = spawned->child.pid;
    agent_output = std::move(spawned->output);
    if (auto opened = bridge->open_input(std::move(spawned->input)); !opened) throw std::runtime_error(opened.error().text());
    auto kept = bridge->spawn_child(generation, [&]() -> Result<ChildProcess> { return std::move(spawned->child); });
    if (!kept) throw std::runtime_error(kept.error().text());
    bridge->request(json::Object{{"type", "invoke"}}, [this](AgentReply r) { reply = std::move(r); });
  }
  ~Booted() { disconnect_agent(*bridge); }

  bool agent_running() const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  bool agent_reaped() const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
  }
  bool trial_pending() const { return ut::exists(storage.storage("trial.json")); }
  // The agent's input holds all it can: a write to it now blocks.
  bool input_full() const {
    // Looked at through a descriptor of our own, closed at once: while it is
    // open, ending the agent would not end a blocked write.
    Fd input(::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int unread = 0;
    // The pipe keeps whole pages: the first, partly filled, one can leave
    // less than a page of its capacity unused.
    return input && ::ioctl(input.get(), FIONREAD, &unread) == 0 &&
           unread > ::fcntl(input.get(), F_GETPIPE_SZ) - ::getpagesize();
  }
};

// Runs the watchdog on this thread; the texts it would show the pages and
// what it wrote on standard error.
struct Watch {
  int tables_loaded = 0;
  std::vector<std::string> shown;
  std::string said;
  void run(Booted& b, std::uint64_t generation, std::chrono::nanoseconds wait) {
    ::testing::internal::CaptureStderr();
    watch_engine_start(
        *b.bridge, generation, b.record, wait,
        [this] {
          ++tables_loaded;
          return test_catalogue();
        },
        [this](std::string message) { shown.push_back(std::move(message)); });
    said = ::testing::internal::GetCapturedStderr();
  }
};

TEST(EngineStartWatchdog, UnconfirmedStartIsStoppedRolledBackAndReported) {
  struct Case {
    char const* name;
    bool trial;
    char const* boot_id;  // the record's, against "boot-1" of trial.json
    char const* message;
    bool trial_remains;
    bool profile_restored;
  };
  Case const cases[] = {
      {"baseline boot", false, kBootId, "Der Motor ist nicht fertig gestartet.", false, false},
      {"trial rolled back", true, kBootId, "Der Motor ist nicht fertig gestartet.", false, true},
      {"trial report refused", true, "boot-2",
       "Wiederherstellung: invalid update metadata: failure token does not match current trial (Hilfe)", true,
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Booted b(c.trial);
    ASSERT_EQ(b.record.selection.trial, c.trial);
    b.record.boot_id = c.boot_id;
    ut::write_file(b.storage.profile("vault/notes/a.json"), "edited during the boot");
    auto const storage_before = ut::tree_state(b.storage.runtime.storage_root);

    Watch watch;
    watch.run(b, b.generation, 200ms);

    EXPECT_EQ(watch.shown, std::vector<std::string>{c.message});
    EXPECT_EQ(watch.said, "Disconnected the agent service: it did not confirm its start within 180 seconds.\n");
    EXPECT_EQ(watch.tables_loaded, 1);
    EXPECT_EQ(b.bridge->generation(), b.generation + 1);
    EXPECT_FALSE(b.bridge->connected());
    EXPECT_FALSE(b.bridge->child_pid());
    EXPECT_TRUE(b.agent_reaped());
    ASSERT_TRUE(b.reply);
    EXPECT_EQ(b.reply->error().text(), kAgentStoppedText);
    EXPECT_EQ(b.bridge->pending_count(), 0u);

    EXPECT_EQ(b.trial_pending(), c.trial_remains);
    bool const restored = ut::profile_state(b.storage.runtime.data_dir) == b.profile_before;
    if (c.trial) {
      EXPECT_EQ(restored, c.profile_restored);
      EXPECT_FALSE(ut::exists(b.storage.storage("active.json")));
    } else {
      // No update operation runs for a boot that is not a trial.
      EXPECT_EQ(ut::tree_state(b.storage.runtime.storage_root), storage_before);
      EXPECT_EQ(ut::read_file(b.storage.profile("vault/notes/a.json")), "edited during the boot");
    }
  }
}

TEST(EngineStartWatchdog, EndsAnAgentThatStoppedReadingWithoutWaitingForItsInput) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the host
  Booted b(false);
  // 2 MiB that the agent (a sleep) never reads.
  std::thread sender([&] {
    (void)send_app_message(*b.bridge, json::Value(json::Object{{"s", std::string(2 << 20, 'x')}}));
  });
  auto const deadline = std::chrono::steady_clock::now() + 20s;
  while (!b.input_full() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  bool const stalled = b.input_full();

  Watch watch;
  auto watching = std::async(std::launch::async, [&] { watch.run(b, b.generation, 200ms); });
  bool const ended = watching.wait_for(20s) == std::future_status::ready;
  if (!ended) ::kill(b.pid, SIGKILL);  // frees the blocked write, so that the test can end
  watching.wait();
  sender.join();
  ASSERT_TRUE(stalled) << "the agent's input never filled";
  EXPECT_TRUE(ended) << "the watchdog waited for the agent to read";
  EXPECT_TRUE(b.agent_reaped());
  EXPECT_EQ(watch.shown, std::vector<std::string>{"Der Motor ist nicht fertig gestartet."});
  ASSERT_TRUE(b.reply);
  EXPECT_EQ(b.reply->error().text(), kAgentStoppedText);
}

TEST(EngineStartWatchdog, RetiresWhenConfirmedOrSupersededAndTouchesNothing) {
  enum class When { before, during_wait };
  enum class What { confirmed, newer_generation };
  struct Case {
    char const* name;
    What what;
    When when;
  };
  Case const cases[] = {
      {"confirmed before the first check", What::confirmed, When::before},
      {"confirmed during the wait", What::confirmed, When::during_wait},
      {"a newer launch before the first check", What::newer_generation, When::before},
      {"a newer launch during the wait", What::newer_generation, When::during_wait},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Booted b(true);
    ASSERT_TRUE(b.record.selection.trial);
    std::uint64_t const watched = b.generation;
    auto happen = [&] {
      if (c.what == What::confirmed) {
        b.record.confirmed.store(true);
      } else {
        b.bridge->advance_generation();  // the connection in the Bridge is now the newer launch's
      }
    };
    if (c.when == When::before) happen();
    std::thread later;
    if (c.when == When::during_wait) {
      later = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        happen();
      });
    }
    std::uint64_t const generation_after = b.generation + (c.what == What::newer_generation ? 1 : 0);

    // Long enough that only retiring ends it before the test's time-out.
    Watch watch;
    watch.run(b, watched, 30s);
    if (later.joinable()) later.join();

    EXPECT_TRUE(watch.shown.empty());
    EXPECT_EQ(watch.said, "");
    EXPECT_EQ(watch.tables_loaded, 0);
    EXPECT_EQ(b.bridge->generation(), generation_after);
    EXPECT_TRUE(b.bridge->connected());
    EXPECT_EQ(b.bridge->child_pid(), b.pid);
    EXPECT_TRUE(b.agent_running());
    EXPECT_FALSE(b.reply);
    EXPECT_EQ(b.bridge->pending_count(), 1u);
    EXPECT_TRUE(b.trial_pending());
  }
}

}  // namespace
}  // namespace mb
