/*
 * Checks the small helpers behind an agent's launch: where tools are looked for and which are
 * found, how a value is read from release text, how monitors are turned into JSON, and which
 * environment the agent gets. The tests are independent and share no state. Only the search for
 * tools touches the disk; the others pass literal input and compare the complete result, including
 * its order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/json/json_writer.h"
#include "agent/agent_environment.h"
#include "agent/agent_process.h"
#include "agent/display_layout.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

TEST(ToolSearchDirectories, KeepsAbsolutePiecesWithDuplicatesThenTheFixedOnes) {
  // The empty piece and the relative "rel" are dropped, while the repeated "/a" stays. The folder
  // under the home directory comes last and is left out when no home is given.
  EXPECT_EQ(tool_search_directories("/a::rel:/a", std::string("/home/u")),
            (std::vector<std::string>{"/a", "/a", "/opt/homebrew/bin", "/usr/local/bin", "/home/u/.local/bin"}));
  EXPECT_EQ(tool_search_directories(std::nullopt, std::nullopt),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
  // Of 200 absolute pieces the first 128 may stay. The limit does not count the two fixed folders,
  // so 130 remain.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "/d" + std::to_string(i) + ":";
  EXPECT_EQ(tool_search_directories(many, std::nullopt).size(), 128u + 2u);
}

TEST(FindTools, ExecutableRegularFilesOnlyLinksFollowed) {
  fs::path const dir = fs::temp_directory_path() / ("mb-tools-" + std::to_string(::getpid()));
  // Directories normally carry execute bits too, so only the check for a regular file rules this
  // one out.
  fs::create_directories(dir / "git");  // a folder named like a tool
  std::ofstream(dir / "node-real") << "#!/bin/sh\n";
  fs::permissions(dir / "node-real", fs::perms::owner_all);
  fs::create_symlink(dir / "node-real", dir / "node");
  std::ofstream(dir / "npm") << "x";  // no execute bit
  fs::permissions(dir / "npm", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir / "rg") << "x";
  // Execute permission for others alone is enough, even though the owner could not run the file.
  fs::permissions(dir / "rg", fs::perms::others_exec | fs::perms::owner_read);
  EXPECT_EQ(find_tools({dir.string()}), (std::vector<std::string>{"node", "rg"}));
  fs::remove_all(dir);
}

TEST(ReleaseValue, FirstMatchingLineWithoutQuotes) {
  EXPECT_EQ(release_value("NAME=\"Debian\"\nVERSION_ID=\"24.04\"\nVERSION_ID=9\n", "VERSION_ID"), "24.04");
  EXPECT_EQ(release_value("DISTRIB_RELEASE=22.04", "DISTRIB_RELEASE"), "22.04");
  // The name must match up to the equals sign; a longer name that begins with it does not count.
  EXPECT_EQ(release_value("VERSION_IDX=1\n", "VERSION_ID"), std::nullopt);
}

TEST(DisplayLayout, PhysicalWorkAreaBecomesLogical) {
  fw::Monitor hidpi;
  hidpi.work_position = {0, 64};
  hidpi.work_size = {3840, 2096};
  hidpi.scale_factor = 2;
  // Halves are cut towards zero: -1 / 2 gives 0, -3 / 2 gives -1 and 5 / 2 gives 2.
  fw::Monitor negative;
  negative.work_position = {-1, -3};
  negative.work_size = {5, 0};
  negative.scale_factor = 2;
  // Dividing by a scale of zero must not fail: 0 / 0 becomes 0, while 7 / 0 and 10 / 0 stop at the
  // largest 32-bit integer.
  fw::Monitor zero;
  zero.work_position = {0, 7};
  zero.work_size = {0, 10};
  zero.scale_factor = 0;
  // JSON has no NaN, so the scale is written as null and the work area becomes zeros.
  fw::Monitor nan;
  nan.scale_factor = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::to_compact(serialize_monitors({hidpi, negative, zero, nan})),
            R"([{"id":0,"scaleFactor":2.0,"workArea":{"height":1048,"width":1920,"x":0,"y":32}},)"
            R"({"id":1,"scaleFactor":2.0,"workArea":{"height":0,"width":2,"x":0,"y":-1}},)"
            R"({"id":2,"scaleFactor":0.0,"workArea":{"height":2147483647,"width":0,"x":0,"y":2147483647}},)"
            R"({"id":3,"scaleFactor":null,"workArea":{"height":0,"width":0,"x":0,"y":0}}])");
}

TEST(AgentEnvironmentBlock, ReplacesOurVariablesAndDropsNodeOnes) {
  // Ends with a null pointer, as the environment of a process does. Old values of our variables
  // are removed and the new ones appended, so neither name appears twice.
  char const* host[] = {"PATH=/bin", "NODE_OPTIONS=--x", "ELECTRON_RUN_AS_NODE=1", "PINEWELL_DATA_DIR=/old",
                        "PINEWELL_DESKTOP_HOST=x", "NODE_OPTIONSX=kept", nullptr};
  EXPECT_EQ(agent_environment_block(host, "/data"),
            (std::vector<std::string>{"PATH=/bin", "NODE_OPTIONSX=kept", "PINEWELL_DATA_DIR=/data",
                                      "PINEWELL_DESKTOP_HOST=gtk"}));
}

}  // namespace
}  // namespace mb
