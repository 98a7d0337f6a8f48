// Starting an agent from its checked file, and only while it is as checked.
#include "agent/agent_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "core/files.h"
#include "core/sha256.h"
#include "unit/updates/update_test_support.h"

namespace mb {
namespace {

namespace fs = std::filesystem;
namespace ut = updates::testing;

TEST(SpawnAgent, AnElfImageRunsWithOnlyItsStandardStreams) {
  auto digest = updates::hash_regular_file("/bin/cat");
  struct stat status {};
  ASSERT_TRUE(digest && ::stat("/bin/cat", &status) == 0);
  auto image = updates::open_verified_agent("/bin/cat", {*digest, std::uint64_t(status.st_size), true});
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_FALSE(image->script);

  auto spawned = spawn_agent(*image, "/bin/cat", "/", {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(spawned) << spawned.error().text();
  pid_t const pid = spawned->child.pid;
  ASSERT_TRUE(write_all(spawned->input.get(), "ping\n"));
  char echoed[5] = {};
  ASSERT_TRUE(read_some(spawned->output.get(), echoed, sizeof echoed));
  EXPECT_EQ(std::string(echoed, sizeof echoed), "ping\n");

  std::set<std::string> descriptors;
  for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    descriptors.insert(entry.path().filename());
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
  // The release file itself, so an agent can start itself again.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::canonical("/bin/cat"));

  spawned->input.reset();  // cat ends at the end of its input
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

std::string run_to_end(SpawnedAgent& spawned) {
  spawned.input.reset();
  std::string text;
  char buffer[256];
  while (auto got = read_some(spawned.output.get(), buffer, sizeof buffer)) {
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  int wait_status = 0;
  ::waitpid(spawned.child.pid, &wait_status, 0);
  return text;
}

TEST(SpawnAgent, AScriptIsStartedByItsOwnPath) {
  ut::ScratchDir dir;
  std::string const program = dir / "agent";
  std::string const script = "#!/bin/sh\necho \"$0\"\n";
  ut::write_file(program, script, 0755);
  auto image = updates::open_verified_agent(program, {sha256_hex(script), script.size(), true});
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_TRUE(image->script);
  auto spawned = spawn_agent(*image, program, dir.path(), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(spawned) << spawned.error().text();
  EXPECT_EQ(run_to_end(*spawned), program + "\n");
}

struct SwapCase {
  char const* name;
  std::string_view program;  // the checked agent
  std::function<void(std::string const& path)> swap;
  std::string_view output;  // empty: refused
};

TEST(SpawnAgent, AFileChangedAfterItsCheckNeverRuns) {
  std::string const elf = "/bin/echo";
  auto const rename_over = [](std::string const& path) {
    ut::write_file(path + ".new", "#!/bin/sh\necho swapped\n", 0755);
    ::rename((path + ".new").c_str(), path.c_str());
  };
  auto const rewrite = [](std::string const& path) {
    std::ofstream(path, std::ios::in | std::ios::out) << "#!/bin/sh\necho swapped\n";
  };
  SwapCase const cases[] = {
      {"ELF untouched", "elf", [](std::string const&) {}, "\n"},
      {"script untouched", "#!/bin/sh\necho checked\n", [](std::string const&) {}, "checked\n"},
      // Unlinked by the rename, the checked file has changed too.
      {"ELF renamed over", "elf", rename_over, ""},
      {"ELF written in place", "elf", [](std::string const& path) { std::ofstream(path, std::ios::in | std::ios::out).put('\x7f'); }, ""},
      {"script renamed over", "#!/bin/sh\necho checked\n", rename_over, ""},
      {"script rewritten in place", "#!/bin/sh\necho checked\n", rewrite, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ut::ScratchDir dir;
    std::string const program = dir / "agent";
    std::string const bytes = c.program == "elf" ? ut::read_file(elf) : std::string(c.program);
    ut::write_file(program, bytes, 0755);
    auto image = updates::open_verified_agent(program, {sha256_hex(bytes), bytes.size(), true});
    ASSERT_TRUE(image) << image.error().text();
    ::usleep(20'000);  // a change in the check's clock tick would keep its times
    c.swap(program);
    std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
    auto spawned = spawn_agent(*image, program, dir.path(), environment);
    if (c.output.empty()) {
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawn_error_text(program, dir.path(), spawned.error()),
                "Start native agent at " + program + " (working directory " + dir.path() +
                    "): agent changed after it was verified");
      continue;
    }
    ASSERT_TRUE(spawned) << spawned.error().text();
    EXPECT_EQ(run_to_end(*spawned), c.output);
  }
}

}  // namespace
}  // namespace mb
