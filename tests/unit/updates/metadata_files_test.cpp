/*
 * Checks the metadata files on a real file system, with scratch folders for the tests that touch
 * the disk. The write tests cover layout, replacement through a temporary file, skipping an
 * unchanged file, refused destinations and cleanup after a failed write. The read tests cover
 * round trips, messages with their positions, and the checks on file type and size made before the
 * JSON is parsed. The expected I/O texts contain Linux error numbers.
 */
#include "updates/metadata_files.h"

#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update_test_support.h"

namespace mb::updates {
namespace {

using testing::ScratchDir;

// Hidden names are kept, so a leftover temporary that starts with a dot would show up. The names
// are sorted because readdir promises no order. A folder that cannot be opened gives an empty
// list, just like an empty one.
std::vector<std::string> names_in(std::string const& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (auto const* entry = ::readdir(dir))
      if (entry->d_name[0] != '.' || (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != ".."))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MetadataWrite, PreparingBackupLayout) {
  ScratchDir dir;
  ASSERT_TRUE(write_preparing_backup(dir / "preparing-backup.json", {"1.2.3", "1.2.3-x"}));
  EXPECT_EQ(testing::read_file(dir / "preparing-backup.json"),
            "{\n  \"version\": \"1.2.3\",\n  \"backup\": \"1.2.3-x\"\n}\n");
  struct stat status {};
  ::stat((dir / "preparing-backup.json").c_str(), &status);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t const mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this is 0644: the file gets the mode of an ordinary new file, not a tighter
  // one from its temporary.
  EXPECT_EQ(status.st_mode & 0777, 0666u & ~mask);
}

TEST(MetadataWrite, DeferredNoticeInSortedOrder) {
  ScratchDir dir;
  ASSERT_TRUE(write_deferred_update(dir / "deferred-update.json", "line\n\"quoted\"", "1.2.3"));
  EXPECT_EQ(testing::read_file(dir / "deferred-update.json"),
            "{\n  \"message\": \"line\\n\\\"quoted\\\"\",\n  \"version\": \"1.2.3\"\n}\n");
}

TEST(MetadataWrite, ReplacesRegularFileLeavingNoTemporary) {
  ScratchDir dir;
  auto const pointer = testing::sample_pointer();
  testing::write_file(dir / "active.json", "old");
  ASSERT_TRUE(write_active_pointer(dir / "active.json", pointer));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"active.json"});
  EXPECT_EQ(*read_active_pointer(dir / "active.json"), pointer);
}

// A file that already holds the bytes is not written again (no new file
// takes its place); one byte more or less is.
TEST(MetadataWrite, LeavesAFileThatAlreadyHoldsTheBytes) {
  auto const pointer = testing::sample_pointer();
  // pointer_pretty ends at the last brace; the writer adds the line feed, so the expected bytes
  // need it too.
  auto const text = pointer_pretty(pointer) + "\n";
  struct Case {
    char const* name;
    std::string before;
    bool replaced;
  };
  Case const cases[] = {
      {"the same bytes", text, false},
      {"no final line feed", text.substr(0, text.size() - 1), true},
      {"one byte more", text + "\n", true},
      {"same size, other bytes", std::string(text.size(), ' '), true},
  };
  for (auto const& c : cases) {
    ScratchDir dir;
    testing::write_file(dir / "active.json", c.before);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "active.json").c_str(), &before), 0);
    ASSERT_TRUE(write_active_pointer(dir / "active.json", pointer)) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat((dir / "active.json").c_str(), &after), 0);
    // A replacement is a new file made while the old one still exists, so it has another inode
    // number. An equal number means the file was left in place.
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << c.name;
    EXPECT_EQ(testing::read_file(dir / "active.json"), text) << c.name;
  }
}

TEST(MetadataWrite, Refusals) {
  ScratchDir dir;
  testing::write_file(dir / "target", "keep");
  ::symlink((dir / "target").c_str(), (dir / "trial.json").c_str());
  ::mkdir((dir / "folder.json").c_str(), 0755);
  ::mkdir((dir / "real").c_str(), 0755);
  ::symlink((dir / "real").c_str(), (dir / "linked").c_str());
  PreparingBackup const record{"1.2.3", "b"};
  struct Case {
    std::string path;
    std::string error;
  };
  // A link is refused both as the file and as its folder, even though it leads to something
  // usable. A missing folder is not created; it comes back as a plain I/O error.
  Case const cases[] = {
      {dir / "trial.json", "invalid update metadata: unsafe metadata destination"},
      {dir / "folder.json", "invalid update metadata: unsafe metadata destination"},
      {dir / "linked/x.json", "invalid update metadata: metadata ancestor is not a real directory: " + (dir / "linked")},
      {"/", "invalid update metadata: metadata has no parent"},
      {dir / "missing/x.json", "I/O error: No such file or directory (os error 2)"},
  };
  for (auto const& c : cases) {
    auto const result = write_preparing_backup(c.path, record);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().text(), c.error) << c.path;
  }
  EXPECT_EQ(testing::read_file(dir / "target"), "keep");
  EXPECT_TRUE(names_in(dir / "real").empty());  // nothing created behind the link
  // The list is exactly what the test set up, so no refused write left a temporary behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.json", "linked", "real", "target", "trial.json"}));
}

// Holds the file-size limit at `bytes` for its lifetime. Writes past it fail
// with EFBIG instead of a signal, which works for root too.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process, so it is ignored before the limit goes down.
  explicit FileSizeLimit(rlim_t bytes) : previous_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise the
    // soft one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse order: the limit goes back up while the signal is still ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  FileSizeLimit(FileSizeLimit const&) = delete;
  FileSizeLimit& operator=(FileSizeLimit const&) = delete;

 private:
  rlimit previous_{};
  void (*previous_signal_)(int);
};

TEST(MetadataWrite, FailedWriteRemovesTheTemporary) {
  // The temporary is created but the record does not fit in it: the output
  // error comes back as the I/O error it is and nothing is left behind.
  ScratchDir dir;
  // The lambda ends the limit's lifetime before the checks run, so it covers the write alone and
  // not the test's own output. The record is longer than 4 bytes, so it cannot fit.
  Result<void, UpdateError> result = [&] {
    FileSizeLimit const limit(4);
    return write_preparing_backup(dir / "p.json", {"1", "b"});
  }();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::Io);
  EXPECT_EQ(result.error().text(), "I/O error: File too large (os error 27)");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(TrialPointerFile, RoundTripWithAndWithoutPrevious) {
  ScratchDir dir;
  TrialPointer trial{"1.2.3", "1.2.3-a", std::nullopt, "1.2.3-b", "boot", 1'700'000'000, testing::signed_manifest()};
  ASSERT_TRUE(write_trial_pointer(dir / "trial.json", trial));
  // An empty previous is written as null, not left out.
  EXPECT_NE(testing::read_file(dir / "trial.json").find("\n  \"previous\": null,\n"), std::string::npos);
  EXPECT_EQ(*read_trial_pointer(dir / "trial.json"), trial);

  trial.previous = testing::sample_pointer("1.2.2");
  ASSERT_TRUE(write_trial_pointer(dir / "trial.json", trial));
  EXPECT_EQ(*read_trial_pointer(dir / "trial.json"), trial);

  // Cuts the manifest out of the file to build a text without previous. The search runs from the
  // end because the previous pointer holds a manifest of its own. The name, colon and space take
  // 12 characters: with the name at 100 and the last brace at 500, the cut starts at 112 and takes
  // 388.
  auto text = testing::read_file(dir / "trial.json");
  auto const without_previous = parse_trial_pointer(R"({"version":"1","directory":"d","backup":"b","boot_id":"i","started_unix":0,"manifest":)" +
                                                    text.substr(text.rfind("\"manifest\": ") + 12, text.rfind('}') - text.rfind("\"manifest\": ") - 12) + "}");
  ASSERT_TRUE(without_previous) << without_previous.error().text();
  EXPECT_FALSE(without_previous->previous);
}

TEST(PointerRead, RecordMessages) {
  struct Case {
    std::string text;
    std::string error;  // "": reads
  };
  Case const cases[] = {
      {R"({"version":"1.2.3"})" "\n  ", ""},
      {R"(["1.2.3"])", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"version":"1.2.3","note":1})", "unknown field `note`, expected `version` at line 1 column 25"},
      {R"([])", "invalid length 0, expected struct PendingPointer with 1 element at line 1 column 2"},
      {R"({"version":"1.2.3"} x)", "trailing characters at line 1 column 21"},
  };
  for (auto const& c : cases) {
    auto const result = parse_pending_pointer(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().text(), "invalid update metadata: " + c.error) << c.text;
    }
  }
  // 24 characters stop just before the closing backquote, which leaves the position out of the
  // comparison.
  EXPECT_EQ(parse_trial_pointer(R"({"boot_id":"a","boot_id":"b"})").error().detail().substr(0, 24), "duplicate field `boot_id");
  EXPECT_TRUE(parse_trial_pointer(R"({"started_unix":1.5})").error().detail().starts_with("invalid type"));
  EXPECT_TRUE(parse_trial_pointer(R"({"started_unix":-1})").error().detail().starts_with("invalid value"));
}

TEST(PointerRead, FileChecks) {
  ScratchDir dir;
  testing::write_file(dir / "pending.json", R"({"version":"1.2.3"})");
  ::symlink((dir / "pending.json").c_str(), (dir / "link.json").c_str());
  ::mkfifo((dir / "fifo.json").c_str(), 0600);
  // 2,097,152 bytes is the largest pointer file accepted; the next file is one byte over.
  testing::write_file(dir / "max.json", std::string(2'097'152, ' '));
  testing::write_file(dir / "over.json", std::string(2'097'153, ' '));

  EXPECT_EQ(read_pending_pointer(dir / "pending.json")->value().version, "1.2.3");
  // A missing pending or active pointer is a normal state and gives a success that holds nothing.
  // For trial and staged pointers the same absence is an I/O error.
  EXPECT_FALSE(*read_pending_pointer(dir / "missing.json"));
  EXPECT_FALSE(*read_active_pointer(dir / "missing.json"));
  EXPECT_EQ(read_trial_pointer(dir / "missing.json").error().text(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(read_staged_pointer(dir / "missing.json").error().kind(), UpdateError::Kind::Io);
  EXPECT_EQ(read_pending_pointer(dir / "link.json").error().detail(), "invalid pointer file");
  // A plain open for reading waits on a FIFO until a writer comes, so a reader that opened it that
  // way would hang this test.
  EXPECT_EQ(read_pending_pointer(dir / "fifo.json").error().detail(), "invalid pointer file");
  // Passes the size checks; all whitespace fails only as JSON.
  EXPECT_TRUE(read_pending_pointer(dir / "max.json").error().detail().starts_with("EOF while parsing a value"));
  EXPECT_EQ(read_pending_pointer(dir / "over.json").error().detail(), "invalid pointer file");
}

TEST(BoundedRead, CapAndOneMore) {
  ScratchDir dir;
  testing::write_file(dir / "f", "12345");
  Fd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(*read_bounded_file(file, 5), "12345");
  ::lseek(file.get(), 0, SEEK_SET);
  // The file is one byte over this bound and is refused, not cut to four bytes. The offset was
  // rewound first because both reads share one descriptor.
  EXPECT_EQ(read_bounded_file(file, 4).error().detail(), "input exceeds bound");
}

}  // namespace
}  // namespace mb::updates
