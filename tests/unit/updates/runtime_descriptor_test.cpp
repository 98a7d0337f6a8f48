/*
 * Checks how a runtime descriptor is parsed from JSON, judged against the running platform and
 * read from disk, and how the folders and the public key an update relies on are accepted. One
 * helper builds a valid descriptor text, which the tests extend, alter after parsing or write into
 * scratch folders. Parsing and checking are separate steps: a text can parse and still be refused
 * by the check, which reports the first fault it meets. Most expectations compare the exact error
 * text, so rewording a message breaks them.
 */
#include "updates/runtime_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update_test_support.h"
#include "updates/update_runtime.h"

namespace mb::updates {
namespace {

using testing::ScratchDir;

// The extra text goes in right before the closing brace, so it has to bring its own leading comma.
// An empty one leaves the descriptor without a baselineAgent.
std::string descriptor_text(std::string_view extra = R"(,"baselineAgent":"agent/run")") {
  return std::string(R"({"baseline_version":"1.0.0","runtimeFamily":")") + testing::kFamily +
         R"(","hostProtocol":3,"dataSchema":5,"platform":"linux","architecture":"x64","baseline_files":{"agent/run":{"sha256":")" +
         std::string(64, 'a') + R"(","bytes":2,"executable":true}})" + std::string(extra) + "}";
}

TEST(RuntimeDescriptor, ReadsAndChecks) {
  auto const with_agent = parse_runtime_descriptor(descriptor_text());
  ASSERT_TRUE(with_agent) << with_agent.error().text();
  EXPECT_EQ(with_agent->baseline_agent, "agent/run");
  EXPECT_EQ(with_agent->host_protocol, 3u);
  EXPECT_TRUE(check_runtime_descriptor(*with_agent));
  // A missing baselineAgent and an explicit null both read as no agent.
  EXPECT_FALSE(parse_runtime_descriptor(descriptor_text(""))->baseline_agent);
  EXPECT_FALSE(parse_runtime_descriptor(descriptor_text(R"(,"baselineAgent":null)"))->baseline_agent);
  auto const extra = parse_runtime_descriptor(descriptor_text(R"(,"extra":1)"));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().text().starts_with("invalid update metadata: invalid trusted descriptor: unknown field `extra`"))
      << extra.error().text();
  EXPECT_FALSE(parse_runtime_descriptor(descriptor_text(R"(,"hostProtocol":4294967296)")));
}

TEST(RuntimeDescriptor, ChecksInLauncherOrder) {
  auto base = *parse_runtime_descriptor(descriptor_text());
  struct Case {
    char const* name;
    void (*change)(RuntimeDescriptor&);
    std::string error;
  };
  // The first row has two faults and expects the family's message, which pins the family check
  // before the version check. The other rows change one field each, so their message can only come
  // from that field.
  Case const cases[] = {
      {"family and version both bad", [](RuntimeDescriptor& d) { d.runtime_family = "x"; d.baseline_version = "1"; },
       "invalid update metadata: invalid SHA-256 value"},
      {"version", [](RuntimeDescriptor& d) { d.baseline_version = "1"; }, "invalid update metadata: version must be strict numeric semver"},
      {"platform", [](RuntimeDescriptor& d) { d.platform = "windows"; }, UpdateError::incompatible_runtime().text()},
      {"architecture", [](RuntimeDescriptor& d) { d.architecture = "arm64"; }, UpdateError::incompatible_runtime().text()},
      {"inventory", [](RuntimeDescriptor& d) { d.baseline_files["misc/x"] = {}; },
       "invalid update metadata: unsafe/colliding inventory path: misc/x"},
      {"agent", [](RuntimeDescriptor& d) { d.baseline_agent = "host/run"; },
       "invalid update metadata: baseline agent must be under agent/"},
  };
  for (auto const& c : cases) {
    // Each row changes its own copy, so faults don't add up from row to row.
    auto d = base;
    c.change(d);
    EXPECT_EQ(check_runtime_descriptor(d).error().text(), c.error) << c.name;
  }
}

TEST(RuntimeDescriptor, FileChecks) {
  ScratchDir dir;
  testing::write_file(dir / "ok/native-runtime.json", descriptor_text());
  ::mkdir((dir / "link").c_str(), 0755);
  ::symlink((dir / "ok/native-runtime.json").c_str(), (dir / "link/native-runtime.json").c_str());
  ::mkdir((dir / "fifo").c_str(), 0755);
  ::mkfifo((dir / "fifo/native-runtime.json").c_str(), 0600);
  ::mkdir((dir / "folder").c_str(), 0755);
  ::mkdir((dir / "folder/native-runtime.json").c_str(), 0755);
  // Spaces after the closing brace are still valid JSON, so padding changes the size alone. The
  // limit itself, 4'194'304 bytes, is accepted and one byte more is refused.
  auto const padded = descriptor_text();
  testing::write_file(dir / "max/native-runtime.json", padded + std::string(4'194'304 - padded.size(), ' '));
  testing::write_file(dir / "over/native-runtime.json", padded + std::string(4'194'305 - padded.size(), ' '));

  EXPECT_TRUE(read_runtime_descriptor(dir / "ok/native-runtime.json"));
  // The link points at the very file that was just read with success, so the refusal is about the
  // link and not the content.
  EXPECT_EQ(read_runtime_descriptor(dir / "link/native-runtime.json").error().kind(), UpdateError::Kind::Io);
  // Opening a FIFO for reading normally blocks until a writer comes, so this case also shows that
  // the read returns instead of hanging.
  for (auto const* name : {"fifo", "folder", "over"})
    EXPECT_EQ(read_runtime_descriptor(dir / name + "/native-runtime.json").error().detail(),
              "file is not regular or exceeds byte limit")
        << name;
  EXPECT_TRUE(read_runtime_descriptor(dir / "max/native-runtime.json"));
  EXPECT_EQ(read_runtime_descriptor(dir / "missing.json").error().text(), "I/O error: No such file or directory (os error 2)");
}

TEST(RealDirectory, WalksCreatesAndRefuses) {
  ScratchDir dir;
  // The "." is dropped from the returned path, and all three missing levels are made.
  EXPECT_EQ(*ensure_real_directory(dir / "a/./b/c", true), dir / "a/b/c");
  struct stat status {};
  EXPECT_EQ(::lstat((dir / "a/b/c").c_str(), &status), 0);
  EXPECT_EQ(*ensure_real_directory(dir / "a/b", false), dir / "a/b");
  EXPECT_EQ(ensure_real_directory(dir / "x", false).error().text(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(ensure_real_directory(dir / "a/../x", true).error().detail(), "runtime root contains '..'");
  // Neither the call that may not create nor the one refused for its ".." has left a folder
  // behind.
  EXPECT_FALSE(testing::exists(dir / "x"));
  ::symlink((dir / "a").c_str(), (dir / "l").c_str());
  // Folder a/b exists behind the link, yet the walk stops at the link and the message names it
  // rather than the whole path.
  EXPECT_EQ(ensure_real_directory(dir / "l/b", true).error().detail(),
            "runtime root contains a non-directory or reparse point: " + (dir / "l"));
}

TEST(UpdateKey, PemSpkiOnly) {
  auto const pem = testing::read_file(testing::test_data_file("update-test-key.pub.pem"));
  auto const key = parse_update_key(pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, testing::test_runtime().update_key);
  // The markers are right and the body is valid base64, but four characters give three bytes, too
  // few for an Ed25519 key.
  EXPECT_EQ(parse_update_key("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n").error().text(),
            "invalid update metadata: invalid pinned Ed25519 SPKI key");
}

}  // namespace
}  // namespace mb::updates
