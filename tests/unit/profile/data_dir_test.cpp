/*
 * Pins where the application data lives: which setting wins and how a path is made canonical. The
 * rule table hands its settings in as a DataDirEnv and so needs no real variables. Tests of the
 * real environment run in child processes and report through the exit code, since a process
 * captures its environment once. The last test resolves links in a scratch tree on disk.
 */
#include "profile/data_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace mb {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, FirstApplicableRuleWins) {
  struct Case {
    DataDirEnv env;
    fs::path expected;
  };
  Case const cases[] = {
      {{fs::path("/profile"), "/env", "/xdg", "/home/u", "/pw"}, "/profile"},
      {{std::nullopt, "/env", "/xdg", "/home/u", "/pw"}, "/env"},
      {{std::nullopt, std::nullopt, "/xdg", "/home/u", "/pw"}, "/xdg/Pinewell Live"},
      {{std::nullopt, std::nullopt, "xdg-relative", "/home/u", "/pw"}, "/home/u/.config/Pinewell Live"},
      {{std::nullopt, std::nullopt, "", "/home/u", "/pw"}, "/home/u/.config/Pinewell Live"},
      {{std::nullopt, std::nullopt, std::nullopt, "", "/pw"}, "/pw/.config/Pinewell Live"},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "./Pinewell Live"},
  };
  for (auto const& c : cases) EXPECT_EQ(resolve_data_dir(c.env), c.expected) << c.expected;
}

// Run in a child process: the environment is read once per process.
[[noreturn]] void relative_value_child() {
  // Canonical, because the working directory is reported with links resolved and the comparison
  // below is on path text.
  fs::path const start = fs::canonical(fs::temp_directory_path());
  bool ok = chdir(start.c_str()) == 0 && setenv("PINEWELL_DATA_DIR", "rel/data", 1) == 0;
  // Must run before the move to "/": the relative value is tied to the directory that is current
  // at capture.
  capture_data_dir_env();
  ok = ok && chdir("/") == 0;
  ok = ok && resolve_data_dir() == start / "rel/data";
  std::exit(ok ? 0 : 1);
}

// No explicit capture here: resolve_data_dir picks up the environment by itself on first use, so
// both variables must be set before it.
[[noreturn]] void empty_value_child() {
  bool ok = setenv("PINEWELL_DATA_DIR", "", 1) == 0 && setenv("XDG_CONFIG_HOME", "/xdg", 1) == 0;
  ok = ok && resolve_data_dir() == fs::path("/xdg/Pinewell Live");
  std::exit(ok ? 0 : 1);
}

TEST(DataDir, RelativeEnvironmentValueIsFixedAgainstTheStartDirectory) {
  // Re-run in a fresh process rather than forked: threads of earlier tests
  // (a writer still ending) would leave the child their memory half-owned.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(relative_value_child(), ::testing::ExitedWithCode(0), "");
}

TEST(DataDir, EmptyEnvironmentValueCountsAsUnset) {
  // Re-run in a fresh process rather than forked: threads of earlier tests
  // (a writer still ending) would leave the child their memory half-owned.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(empty_value_child(), ::testing::ExitedWithCode(0), "");
}

TEST(DataDir, LinksAboveTheDataDirectoryResolveAndItsOwnNameStays) {
  // The process id keeps simultaneous runs apart, and the canonical base leaves only the links
  // made below to be resolved.
  fs::path const scratch = fs::canonical(fs::temp_directory_path()) / ("data-dir-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "real-home/share/data");
  fs::create_directories(scratch / "elsewhere");
  fs::create_directory_symlink("real-home", scratch / "home");
  fs::create_directory_symlink("../elsewhere", scratch / "real-home/share/linked-data");
  struct Case {
    fs::path given;
    fs::path expected;
  };
  // Only the parent is resolved and the last name is put back, so that name may be missing or a
  // link. home/share/data becomes real-home/share/data. A trailing slash or "." is dropped first,
  // but a path ending in ".." has no name of its own to keep and returns unchanged.
  Case const cases[] = {
      {scratch / "home/share/data", scratch / "real-home/share/data"},
      {scratch / "home/share/data/", scratch / "real-home/share/data"},
      {scratch / "home/share/./data/.", scratch / "real-home/share/data"},
      {scratch / "home/share/linked-data", scratch / "real-home/share/linked-data"},  // itself still a link
      {scratch / "home/share/missing", scratch / "real-home/share/missing"},
      {scratch / "home/share/data/..", scratch / "home/share/data/.."},
  };
  for (auto const& c : cases) {
    auto resolved = with_canonical_ancestors(c.given);
    ASSERT_TRUE(resolved) << c.given;
    EXPECT_EQ(*resolved, c.expected) << c.given;
  }
  // Unlike a missing last name, a missing parent is an error, as there is nothing to resolve.
  auto missing_parent = with_canonical_ancestors(scratch / "home/nowhere/data");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().text(), "No such file or directory (os error 2)");
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace mb
