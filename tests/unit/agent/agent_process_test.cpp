// Starting an agent from its checked image rather than from its path.
#include "src/agent/agent_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/files.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").native().starts_with("/memfd:pinewell-agent"));

  spawned->input.reset();  // cat ends at the end of its input
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

}  // namespace
}  // namespace mb
