/*
 * Runs the update storage helpers on real scratch folders and checks both their results and their
 * exact error details. Several cases plant a symbolic link, a FIFO or a plain file where a real
 * folder or regular file belongs, then look at the disk to see that nothing was followed, created
 * or removed through it. The writer lock is tested within one process and across a fork. The name
 * and path checks at the end are plain string rules and need no files.
 */
#include "updates/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "update_test_support.h"

namespace mb::updates {
namespace {

using testing::ScratchDir;

// Uses lstat, so a link reports its own type and not its target's. A missing path leaves the
// zeroed status, and mode 0 is not a directory.
mode_t mode_of(std::string const& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode;
}

TEST(UpdateStorage, CreatesTheTreeAndNarrowsTheRoot) {
  ScratchDir dir;
  auto runtime = testing::test_runtime(dir / "data/deeper");
  ::mkdir((dir / "data").c_str(), 0755);
  ASSERT_TRUE(ensure_update_storage(runtime));
  for (char const* name : {"staging", "releases", "staged", "backups", "downloads"})
    EXPECT_TRUE(S_ISDIR(mode_of(runtime.storage_root + "/" + name))) << name;
  EXPECT_EQ(mode_of(runtime.storage_root) & 0777, 0700u);
  EXPECT_EQ(runtime.storage_root, dir / "data/deeper/code-updates/native-" + std::string(testing::kFamily));

  ::chmod(runtime.storage_root.c_str(), 0755);
  // The root now exists with mode 0755, so this call shows that an existing root is narrowed
  // again, not only a new one.
  ASSERT_TRUE(ensure_update_storage(runtime));
  EXPECT_EQ(mode_of(runtime.storage_root) & 0777, 0700u);
}

TEST(UpdateStorage, RefusesLinksAndFilesOnTheWay) {
  ScratchDir dir;
  ::mkdir((dir / "real").c_str(), 0755);
  ::symlink((dir / "real").c_str(), (dir / "link").c_str());
  // The link leads to a real folder, so following it would succeed. The error names the link
  // itself, not the full path below it.
  auto const linked = ensure_update_storage(testing::test_runtime(dir / "link/data"));
  EXPECT_EQ(linked.error().detail(), "directory ancestor is not a real directory: " + (dir / "link"));

  // The plain file takes the place of "code-updates", one level above the native folder, and the
  // error names that level.
  testing::write_file(dir / "d/code-updates", "");
  auto const file = ensure_update_storage(testing::test_runtime(dir / "d"));
  EXPECT_EQ(file.error().detail(), "update storage path is not a real directory: " + (dir / "d/code-updates"));
}

TEST(StorageRoot, FamilyFolderFromZeroSevenTwo) {
  RuntimeDescriptor descriptor;
  descriptor.runtime_family = "ab";
  descriptor.baseline_version = "0.7.2";
  EXPECT_EQ(update_storage_root("/d", descriptor), "/d/code-updates/native-ab");
  descriptor.baseline_version = "0.7.1";
  EXPECT_EQ(update_storage_root("/d", descriptor), "/d/code-updates/native");
}

TEST(WriterLock, RefusesLinkAndFifo) {
  ScratchDir dir;
  ::symlink((dir / "target").c_str(), (dir / "writer.lock").c_str());
  auto const linked = take_writer_lock(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), UpdateError::Kind::Io);
  // The link dangles, so an open that follows it and creates files would have made "target". Its
  // absence shows that the link was refused.
  EXPECT_FALSE(testing::exists(dir / "target"));

  ScratchDir fifo_dir;
  ::mkfifo((fifo_dir / "writer.lock").c_str(), 0600);
  // Opening a FIFO read-write does not block, so the type check is reached.
  EXPECT_EQ(take_writer_lock(fifo_dir.path()).error().detail(), "invalid writer lock file");
}

TEST(WriterLock, ExcludesOtherHoldersAndIsNotInherited) {
  ScratchDir dir;
  auto lock = take_writer_lock(dir.path());
  ASSERT_TRUE(lock);
  // A copy of the descriptor inherited across exec would keep the flock held after this process
  // closes its own.
  EXPECT_TRUE(fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);

  // A flock belongs to the open file description, so a separate open conflicts even in the same
  // process. LOCK_NB makes the attempt fail at once instead of blocking the test for good.
  Fd other(::open((dir / "writer.lock").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);

  { auto released = std::move(*lock); }
  lock = take_writer_lock(dir.path());
  ASSERT_TRUE(lock);  // a second take in the same process waits for nothing once released
}

// The child sends 'y' once it holds the lock, so the parent's take starts while the lock is held
// and must wait. The 'r' is sent about 200 ms later, before the release. If the parent did not
// wait, its non-blocking read would find the pipe empty and return -1.
TEST(WriterLock, SecondTakerWaitsForRelease) {
  ScratchDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t const child = ::fork();
  if (child == 0) {
    auto lock = take_writer_lock(dir.path());
    char byte = lock ? 'y' : 'n';
    (void)!::write(pipe_fds[1], &byte, 1);
    ::usleep(200'000);
    byte = 'r';  // written while still holding the lock
    (void)!::write(pipe_fds[1], &byte, 1);
    // Ends the child without running destructors on its copy of the test's state, such as the
    // scratch folder. The kernel closes its descriptors, which releases the lock.
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto lock = take_writer_lock(dir.path());
  ASSERT_TRUE(lock);
  // The lock came only after the child's last write.
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'r');
  ::waitpid(child, nullptr, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(MetadataDir, EveryPrefixMustBeARealDirectory) {
  ScratchDir dir;
  ::mkdir((dir / "a").c_str(), 0755);
  ::symlink((dir / "a").c_str(), (dir / "l").c_str());
  // A real folder opens. The next call fails on the link "l" although its target is real, and
  // before the missing "x" matters; a folder that is simply absent gives an Io error instead.
  EXPECT_TRUE(open_metadata_dir(dir / "a"));
  EXPECT_EQ(open_metadata_dir(dir / "l/x").error().detail(),
            "metadata ancestor is not a real directory: " + (dir / "l"));
  EXPECT_EQ(open_metadata_dir(dir / "missing").error().kind(), UpdateError::Kind::Io);
}

TEST(RemoveMetadataFile, RemovesOnlyRegularFiles) {
  ScratchDir dir;
  // A missing file counts as removed, so a removal can be repeated.
  EXPECT_TRUE(remove_metadata_file(dir / "missing.json"));
  testing::write_file(dir / "a.json", "{}");
  EXPECT_TRUE(remove_metadata_file(dir / "a.json"));
  EXPECT_FALSE(testing::exists(dir / "a.json"));

  ::mkdir((dir / "folder.json").c_str(), 0755);
  testing::write_file(dir / "target", "keep");
  ::symlink((dir / "target").c_str(), (dir / "link.json").c_str());
  for (auto const* name : {"folder.json", "link.json"}) {
    EXPECT_EQ(remove_metadata_file(dir / name).error().detail(), "refusing unsafe metadata removal") << name;
    EXPECT_TRUE(testing::exists(dir / name));
  }
  EXPECT_EQ(remove_metadata_file("/").error().detail(), "metadata has no parent");
}

TEST(RemoveProfileBackup, RemovesTreeButNotWhatLinksPointAt) {
  ScratchDir dir;
  testing::write_file(dir / "outside/keep.txt", "keep");
  testing::write_file(dir / "backup/a/b/c.txt", "x");
  ::mkdir((dir / "outside/folder").c_str(), 0755);
  ::symlink((dir / "outside/keep.txt").c_str(), (dir / "backup/a/file-link").c_str());
  ::symlink((dir / "outside/folder").c_str(), (dir / "backup/dir-link").c_str());
  ::mkfifo((dir / "backup/pipe").c_str(), 0600);

  ASSERT_TRUE(remove_profile_backup(dir / "backup"));
  EXPECT_FALSE(testing::exists(dir / "backup"));
  EXPECT_EQ(testing::read_file(dir / "outside/keep.txt"), "keep");
  EXPECT_TRUE(testing::exists(dir / "outside/folder"));

  EXPECT_TRUE(remove_profile_backup(dir / "backup"));  // missing: already done
  // The backup path itself must be a real folder: a regular file is refused here, and a link to a
  // folder below, with both left in place.
  EXPECT_EQ(remove_profile_backup(dir / "outside/keep.txt").error().detail(), "invalid profile backup path");
  ::symlink((dir / "outside/folder").c_str(), (dir / "backup-link").c_str());
  EXPECT_EQ(remove_profile_backup(dir / "backup-link").error().detail(), "invalid profile backup path");
  EXPECT_TRUE(testing::exists(dir / "outside/folder"));
}

TEST(ReleaseName, CharactersAndLength) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The limit is 160 characters, so 161 fails. Only the exact names "." and ".." are refused among
  // the dots: "..." passes. A space, a slash and non-ASCII bytes are refused.
  Case const cases[] = {{std::string(160, 'a'), true}, {std::string(161, 'a'), false}, {"1.2.3-a_b", true},
                        {"", false},   {".", false},   {"..", false},  {"...", true},
                        {"a b", false}, {"a/b", false}, {"caf\xc3\xa9", false}};
  for (auto const& c : cases) {
    auto const result = check_release_name(c.name);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().detail(), "invalid release pointer");
    }
  }
}

TEST(PreparingBackupName, VersionDashUuid) {
  std::string const uuid = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  struct Case {
    std::string name;
    bool ok;
  };
  // What follows "1.2.3-" must be a UUID: hyphenated, as 32 bare digits, in braces or with the URN
  // prefix. "1.2.30-" fails because a dash must come right after the version, so one version is
  // not taken for the prefix of another.
  Case const cases[] = {{"1.2.3-" + uuid, true},
                        {"1.2.3-1b4e28ba2fa14d2b883f0016d3cca427", true},
                        {"1.2.3-{" + uuid + "}", true},
                        {"1.2.3-urn:uuid:" + uuid, true},
                        {"1.2.30-" + uuid, false},
                        {"1.2.3-backup", false},
                        {"1.2.4-" + uuid, false},
                        {"1.2.3" + uuid, false}};
  for (auto const& c : cases) EXPECT_EQ(is_preparing_backup_name("1.2.3", c.name), c.ok) << c.name;
}

TEST(JoinUnderRoot, PlainNamesOnly) {
  EXPECT_EQ(*join_under_root("/r/rel", "agent/bin/run"), "/r/rel/agent/bin/run");
  // A "." inside the path is dropped, but a leading "./" is refused below, and so is "a/../b",
  // although it would stay under the root.
  EXPECT_EQ(*join_under_root("/r/rel", "agent/./run"), "/r/rel/agent/run");
  for (auto const* bad : {"../x", "/x", "./x", "a/../b"}) {
    auto const joined = join_under_root("/r/rel", bad);
    ASSERT_FALSE(joined) << bad;
    EXPECT_EQ(joined.error().text(), "unsafe archive: unsafe path component") << bad;
  }
}

TEST(SyncDirectory, MissingFolderIsIo) {
  ScratchDir dir;
  EXPECT_TRUE(sync_directory(dir.path()));
  EXPECT_EQ(sync_directory(dir / "missing").error().text(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mb::updates
