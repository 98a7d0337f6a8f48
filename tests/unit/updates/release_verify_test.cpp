/*
 * Checks release verification against real files in scratch folders: a whole release directory
 * against its inventory, the hash of a single file, and the opening of the agent executable. Most
 * tests write a sample payload, keep the records that describe it, and then alter the disk or the
 * record so that the two disagree. The expected error detail is compared in full, which also pins
 * down which check speaks first when several could. The last test goes on after the opening and
 * asks whether a later look at the file still matches the state recorded then.
 */
#include "updates/release_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "core/sha256.h"
#include "update_test_support.h"

namespace mb::updates {
namespace {

using testing::ScratchDir;

// One way to spoil a correct release. The function runs after the payload is written and its
// inventory is taken, so what it does on disk is not reflected in the records.
struct FolderCase {
  char const* name;
  std::function<void(std::string const& root, FileMap& files)> spoil;
  std::string_view error;  // detail; empty: passes
};

TEST(ReleaseDirectory, EachKindOfFault) {
  // Unlisted entries are judged by kind: an empty folder passes, a file breaks the inventory
  // match, and a link or fifo is refused as such. The executable flag must agree with the disk in
  // both directions, and one execute bit is enough: mode 0701 still counts as executable.
  FolderCase const cases[] = {
      {"exact copy", [](auto&, auto&) {}, ""},
      {"empty unlisted folder", [](auto const& root, auto&) { ::mkdir((root + "/data/empty").c_str(), 0755); }, ""},
      {"extra file", [](auto const& root, auto&) { testing::write_file(root + "/data/extra", "x"); },
       "directory does not exactly match signed inventory"},
      {"extra file under host", [](auto const& root, auto&) { testing::write_file(root + "/host/x", "x"); },
       "directory does not exactly match signed inventory"},
      {"missing file", [](auto const& root, auto&) { ::unlink((root + "/data/table.json").c_str()); },
       "directory does not exactly match signed inventory"},
      {"file outside the top folders", [](auto const& root, auto&) { testing::write_file(root + "/misc/a", "x"); },
       "unsafe path: misc/a"},
      {"symlink to a signed file",
       [](auto const& root, auto&) { ::symlink((root + "/data/table.json").c_str(), (root + "/data/link").c_str()); },
       "symlinks are not accepted in payload"},
      {"fifo", [](auto const& root, auto&) { ::mkfifo((root + "/data/pipe").c_str(), 0600); },
       "special file in payload"},
      {"non-UTF-8 name", [](auto const& root, auto&) { testing::write_file(root + "/data/\xff", "x"); },
       "non-UTF8 payload path"},
      {"not executable but signed so",
       [](auto const& root, auto&) { ::chmod((root + "/agent/run").c_str(), 0644); },
       "file size/type/mode mismatch: agent/run"},
      {"executable but signed not", [](auto const& root, auto&) { ::chmod((root + "/data/table.json").c_str(), 0744); },
       "file size/type/mode mismatch: data/table.json"},
      {"other-execute bit is enough", [](auto const& root, auto&) { ::chmod((root + "/agent/run").c_str(), 0701); }, ""},
      {"size differs", [](auto const& root, auto&) { testing::write_file(root + "/skills/read.md", "# read!"); },
       "file size/type/mode mismatch: skills/read.md"},
      {"same size, other bytes", [](auto const& root, auto&) { testing::write_file(root + "/skills/read.md", "# READ"); },
       "file hash mismatch: skills/read.md"},
      {"first fault in path order wins",
       [](auto const& root, auto&) {
         // The later path is spoiled first, so the expected error on data/table.json shows that
         // the order of paths decides and not the order of the changes. Both replacements keep the
         // signed size, which leaves the hash as the only difference.
         testing::write_file(root + "/skills/read.md", "# READ");
         testing::write_file(root + "/data/table.json", "[]");
       },
       "file hash mismatch: data/table.json"},
  };
  for (auto const& c : cases) {
    // A new folder for each case, so that one case's damage cannot reach the next.
    ScratchDir dir;
    auto const root = dir / "release";
    auto files = testing::write_payload(root, testing::sample_release_files());
    c.spoil(root, files);
    auto const result = verify_release_directory(root, files);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().detail(), c.error) << c.name;
    }
  }
}

TEST(ReleaseDirectory, RootMustBeARealDirectory) {
  ScratchDir dir;
  auto files = testing::write_payload(dir / "release", testing::sample_release_files());
  ::symlink((dir / "release").c_str(), (dir / "link").c_str());
  // The link leads to a release that matches the inventory, so only the link itself can be the
  // reason for the refusal.
  EXPECT_EQ(verify_release_directory(dir / "link", files).error().detail(),
            "metadata ancestor is not a real directory: " + (dir / "link"));
  EXPECT_EQ(verify_release_directory(dir / "missing", files).error().kind(), UpdateError::Kind::Io);
}

TEST(ReleaseDirectory, FileCountLimit) {
  ScratchDir dir;
  std::vector<testing::PayloadFile> files;
  // Exactly 4096 files still pass. The file added afterwards is also missing from the inventory,
  // yet the expected error is the one about the count, so the limit takes effect before the
  // comparison. It lies in another top folder, which shows that the count spans the whole release.
  for (int i = 0; i < 4096; ++i) files.push_back({"data/" + std::to_string(i), ""});
  auto map = testing::write_payload(dir / "r", files);
  EXPECT_TRUE(verify_release_directory(dir / "r", map));
  testing::write_file(dir / "r/frontend/one-more", "");
  EXPECT_EQ(verify_release_directory(dir / "r", map).error().detail(), "too many payload files");
}

TEST(HashRegularFile, DigestAndRefusals) {
  ScratchDir dir;
  std::string const content(100'000, 'z');  // several read chunks
  testing::write_file(dir / "f", content);
  EXPECT_EQ(*hash_regular_file(dir / "f"), mb::sha256_hex(content));
  ::symlink((dir / "f").c_str(), (dir / "l").c_str());
  // A link is refused with an I/O error, whereas a directory gets the error about non-regular
  // files.
  EXPECT_EQ(hash_regular_file(dir / "l").error().kind(), UpdateError::Kind::Io);
  EXPECT_EQ(hash_regular_file(dir.path()).error().detail(), "cannot hash a non-regular file or reparse point");
}

TEST(HashRegularFile, GrowingFileIsRefused) {
  // /proc files report size 0 and then yield bytes: a file that grows.
  auto const result = hash_regular_file("/proc/self/status");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), "file changed while hashing");
}

TEST(AgentExecutable, SignedRegularExecutableOnly) {
  ScratchDir dir;
  auto files = testing::write_payload(dir.path(), testing::sample_release_files());
  // A copy of the signed record; the cases below change either a further copy of it or what lies
  // on disk, so each refusal has one cause.
  auto const record = files.at("agent/run");
  auto const agent = dir / "agent/run";
  EXPECT_TRUE(open_verified_agent(agent, record));

  auto unsigned_exec = record;
  // The file on disk is still executable here; the record alone has to forbid it.
  unsigned_exec.executable = false;
  EXPECT_EQ(open_verified_agent(agent, unsigned_exec).error().detail(), "agent is not a verified regular executable");
  auto other_hash = record;
  other_hash.sha256 = std::string(64, '0');
  EXPECT_EQ(open_verified_agent(agent, other_hash).error().detail(), "agent is not a verified regular executable");

  ::symlink(agent.c_str(), (dir / "agent/link").c_str());
  EXPECT_EQ(open_verified_agent(dir / "agent/link", record).error().detail(),
            "agent is not a verified regular executable");
  ::mkfifo((dir / "agent/fifo").c_str(), 0755);
  EXPECT_EQ(open_verified_agent(dir / "agent/fifo", record).error().detail(),
            "agent is not a verified regular executable");
  ::chmod(agent.c_str(), 0644);
  // The mode is changed last because the link case above leads to this same file and needs it
  // executable. Content and record still agree, so only the missing mode bit is left to object to,
  // and it has an error of its own.
  EXPECT_EQ(open_verified_agent(agent, record).error().detail(), "agent has no executable mode bit");
}

// A change made to the agent after it was opened and checked, and whether the recorded state must
// still match afterwards.
struct ChangeCase {
  char const* name;
  std::function<void(std::string const& agent)> change;
  bool same;  // still the checked file as it stood
};

TEST(AgentExecutable, TheCheckedStateNoticesEveryChangeOfTheFile) {
  // Reading may move the access time and must not count as a change. The rewrite opens the file
  // for reading and writing, which does not truncate it, and "swapped" is as long as "checked":
  // size, mode and inode all stay, so only the file's times can give it away.
  ChangeCase const cases[] = {
      {"untouched", [](auto const&) {}, true},
      {"read", [](auto const& agent) { std::ifstream(agent).get(); }, true},
      {"rewritten in place, same size",
       [](auto const& agent) { std::ofstream(agent, std::ios::in | std::ios::out) << "#!/bin/sh\necho swapped\n"; },
       false},
      {"mode changed", [](auto const& agent) { ::chmod(agent.c_str(), 0700); }, false},
      {"renamed over",
       [](auto const& agent) {
         // Content and mode equal those of the checked file, so what differs is the file itself:
         // after the rename the path names another inode.
         testing::write_file(agent + ".new", "#!/bin/sh\necho checked\n", 0755);
         ::rename((agent + ".new").c_str(), agent.c_str());
       },
       false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string const checked = "#!/bin/sh\necho checked\n";
    std::string const agent = dir / "agent";
    testing::write_file(agent, checked, 0755);
    // The record is built from the very bytes written above, so the opening succeeds and any later
    // mismatch comes from the change.
    auto image = open_verified_agent(agent, {mb::sha256_hex(checked), checked.size(), true});
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_TRUE(image->script);
    // The descriptor must be closed on exec, so that a program started later does not inherit it.
    EXPECT_EQ(::fcntl(image->file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // A change in the same clock tick as the check would keep its times.
    ::usleep(20'000);
    c.change(agent);
    struct stat now {};
    // The path is looked up again instead of asking the open descriptor, which would go on showing
    // the old file after the rename.
    ASSERT_EQ(::lstat(agent.c_str(), &now), 0);
    EXPECT_EQ(same_file_state(image->checked, now), c.same);
  }
}

}  // namespace
}  // namespace mb::updates
