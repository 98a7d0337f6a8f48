#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"

namespace mb {
namespace {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/mb-files-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string const& path() const { return path_; }
  std::string operator/(std::string const& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

void put(std::string const& path, std::string const& bytes) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), bytes));
}

std::string get(std::string const& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return "<" + fd.error().text() + ">";
  auto bytes = read_whole(fd->get());
  return bytes ? *bytes : "<" + bytes.error().text() + ">";
}

TEST(OpenFile, AddsCloseOnExecAndReportsErrno) {
  TempDir dir;
  put(dir / "a", "x");
  auto fd = open_file(dir / "a", O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);

  auto folder = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  auto at = open_file_at(folder->get(), "a", O_RDONLY);
  ASSERT_TRUE(at);
  EXPECT_TRUE(fcntl(at->get(), F_GETFD) & FD_CLOEXEC);

  auto missing = open_file(dir / "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  auto link = open_file(dir / "link", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);
}

TEST(ReadBounded, TellsACapExceededFromOneReached) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    std::size_t kept;
    bool exceeded;
  };
  constexpr Case kCases[] = {
      {0, 0, 0, false},         {1, 0, 1, true},           {10, 10, 10, false},
      {11, 10, 11, true},       {500'000, 10, 11, true},   {200'000, 200'000, 200'000, false},
      {200'001, 200'000, 200'001, true},
  };
  TempDir dir;
  for (auto const& c : kCases) {
    put(dir / "f", std::string(c.size, 'q'));
    auto fd = open_file(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd);
    auto read = read_bounded(fd->get(), c.cap);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes.size(), c.kept) << c.size << " cap " << c.cap;
    EXPECT_EQ(read->exceeded, c.exceeded) << c.size << " cap " << c.cap;
  }
}

TEST(ReadBounded, ReportsReadErrors) {
  TempDir dir;
  auto fd = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  auto read = read_bounded(fd->get(), 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EISDIR);
}

TEST(WriteAll, DeliversEveryByteThroughAPipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  Fd reader{ends[0]}, writer{ends[1]};
  std::string payload(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  std::string received;
  std::thread drain([&] {
    auto all = read_whole(reader.get());
    if (all) received = *all;
  });
  ASSERT_TRUE(write_all(writer.get(), payload));
  writer.reset();
  drain.join();
  EXPECT_EQ(received, payload);
}

TEST(WriteAll, BrokenPipeIsAnError) {
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  Fd writer{ends[1]};
  ::close(ends[0]);
  auto written = write_all(writer.get(), "data");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
}

TEST(OsErrorMessage, ReplacesTheCodeText) {
  EXPECT_EQ((OsError{0, "failed to write whole buffer"}.text()), "failed to write whole buffer");
}

TEST(WriteFileAtomically, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "state.json", "first"));
  EXPECT_EQ(get(dir / "state.json"), "first");
  ASSERT_TRUE(write_file_atomically(dir / "state.json", "second"));
  EXPECT_EQ(get(dir / "state.json"), "second");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"state.json"});

  mode_t const old_mask = umask(027);
  ASSERT_TRUE(write_file_atomically(dir / "masked", "x", 0666));
  umask(old_mask);
  auto status = link_status(dir / "masked");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->st_mode & 0777, 0640u);
}

TEST(WriteFileAtomically, FailuresLeaveTheFolderClean) {
  TempDir dir;
  auto missing = write_file_atomically(dir / "no-such-folder/f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // A folder in the target's place: the rename fails after the temporary
  // file was written, and that file must go again.
  ASSERT_EQ(mkdir((dir / "target").c_str(), 0700), 0);
  auto over_folder = write_file_atomically(dir / "target", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().code, EISDIR);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
}

TEST(FlushDirectory, FlushesFoldersAndRefusesFiles) {
  TempDir dir;
  EXPECT_TRUE(flush_directory(dir.path()));
  put(dir / "file", "x");
  auto on_file = flush_directory(dir / "file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().code, ENOTDIR);
  EXPECT_FALSE(flush_directory(dir / "missing"));
}

TEST(ParentFolder, Table) {
  struct Case {
    char const* path;
    char const* parent;
  };
  constexpr Case kCases[] = {
      {"/a/b/c.json", "/a/b"}, {"/c.json", "/"}, {"c.json", "."}, {"a/c.json", "a"},
  };
  for (auto const& c : kCases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace mb
