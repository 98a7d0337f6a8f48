// Making a profile backup from a real profile folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "backup_test_support.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/backup/backup_create.h"
#include "updates/backup/backup_verify.h"
#include "updates/backup/snapshot.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::ScratchDir;
using testing::write_file;

TEST(CreateProfileBackup, CopiesPacksAndDescribesTheProfile) {
  ScratchDir dir;
  auto const profile = dir / "data";
  testing::write_sample_profile(profile);
  auto const before = testing::profile_state(profile);
  auto const backup = dir / "backup";
  auto made = create_profile_backup(profile, backup);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(testing::profile_state(profile), before);  // only read

  struct stat status {};
  ASSERT_EQ(::stat(backup.c_str(), &status), 0);
  // The mask drops the file type bits. The folder holds a copy of the profile, so group and others
  // get no access.
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // On disk: entry files, folders and the files that are not packed.
  auto const on_disk = testing::tree_state(backup);
  // settings.json stays a file although it has only 16 bytes, because it is an entry of its own.
  // Inside a folder entry size matters: vault/large.bin has 65,537 bytes, one more than a
  // catalogue row can hold.
  for (auto const* copied : {"settings.json", "project-work.sqlite", "vault/large.bin", "vault/notes/Big Note.md",
                             "cloud-storage/connections.enc", "vault/empty", "images", "snapshot.json",
                             "inventory.sqlite"}) {
    EXPECT_TRUE(on_disk.contains(copied)) << copied;
  }
  // Absence from the disk has more than one cause here. The bytes of vault/notes/a.json and
  // vault/exact.bin are in the catalogue, while cloud-storage/links.json has an empty entry in the
  // snapshot, as checked below.
  for (auto const* packed : {"vault/notes/a.json", "vault/exact.bin", "local-history/2024/one.txt",
                             "cloud-storage/links.json", "chat-search.sqlite"}) {
    EXPECT_FALSE(on_disk.contains(packed)) << packed;
  }
  EXPECT_EQ(on_disk.at("vault/large.bin"), "f:" + std::string(65'537, 'L'));

  auto snapshot = verify_profile_backup(backup);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  // Entries the profile lacks are counted too: their name is in the map with an empty value, so
  // at() finds them and the value tests false.
  EXPECT_EQ(snapshot->entries.size(), 25u);
  EXPECT_FALSE(snapshot->entries.at("cloud-storage/links.json"));
  // A folder entry carries no file list; what lies below it is found by path in the catalogue.
  EXPECT_EQ(snapshot->entries.at("vault"), SnapshotEntry(IndexedDirectorySnapshot{}));
  auto const& settings = std::get<FileSnapshot>(*snapshot->entries.at("settings.json"));
  EXPECT_EQ(settings.bytes, 16u);
  ASSERT_TRUE(snapshot->catalog);
  EXPECT_EQ(snapshot->catalog->version, 2u);

  auto reader = open_catalogue_read_only(backup + "/inventory.sqlite", CatalogueReadPurpose::verify);
  ASSERT_TRUE(reader);
  // The snapshot states how many rows the catalogue has, so the two files must agree.
  EXPECT_EQ(static_cast<std::uint64_t>(*reader->row_count()), snapshot->catalog->records);
  struct Row {
    char const* path;
    char const* kind;
  };
  // Copied files and folders have rows as well as packed files. The kind tells where the bytes
  // are: "inline" in the row itself, "file" on disk under the same path.
  for (auto const& [path, kind] : {Row{"cloud-storage", "directory"}, Row{"vault/notes/a.json", "inline"},
                                   Row{"vault/exact.bin", "inline"}, Row{"vault/large.bin", "file"},
                                   Row{"vault/notes/Big Note.md", "file"}, Row{"vault/empty", "directory"},
                                   Row{"images", "directory"}, Row{"Local State", "file"}}) {
    auto found = reader->kind_of(path);
    ASSERT_TRUE(found && *found) << path;
    EXPECT_EQ(**found, kind) << path;
  }
}

TEST(CreateProfileBackup, StopsAtLinksSpecialFilesAndUnsafeNames) {
  struct Case {
    char const* name;
    std::function<void(std::string const&)> change;
    char const* message;
  };
  // Each row spoils a fresh sample profile in one way. The messages are compared in full, so
  // rewording one in the code breaks its row here.
  Case const cases[] = {
      {"link inside a folder entry", [](auto const& p) { fs::create_symlink(p + "/settings.json", p + "/vault/l"); },
       "invalid update metadata: symlink or reparse point in app-owned data"},
      {"link as an entry",
       [](auto const& p) {
         // The new target is a regular file of the same profile, so it is the link that is refused
         // and not what it leads to.
         fs::remove(p + "/settings.json");
         fs::create_symlink(p + "/workspace.json", p + "/settings.json");
       },
       "invalid update metadata: unsafe app-owned backup entry: settings.json"},
      {"named pipe", [](auto const& p) { ASSERT_EQ(::mkfifo((p + "/vault/pipe").c_str(), 0600), 0); },
       "invalid update metadata: special file in app-owned data"},
      {"linked cloud-storage folder",
       [](auto const& p) {
         // The entry below the link is still a regular file, so looking at the last path component
         // alone would miss this. The folders on the way to an entry have to be checked too.
         fs::rename(p + "/cloud-storage", p + "/elsewhere");
         fs::create_symlink(p + "/elsewhere", p + "/cloud-storage");
       },
       "invalid update metadata: unsafe app-owned backup entry: cloud-storage/connections.enc"},
      {"backslash in a name", [](auto const& p) { write_file(p + "/vault/a\\b", "x"); },
       "invalid update metadata: unsafe profile path"},
      {"name not UTF-8", [](auto const& p) { write_file(p + "/files/\xff", "x"); },
       "invalid update metadata: unsafe profile path"},
  };
  for (auto const& c : cases) {
    ScratchDir dir;
    auto const profile = dir / "data";
    testing::write_sample_profile(profile);
    // An ASSERT inside a row's lambda leaves only the lambda, so if mkfifo fails the test still
    // goes on to the backup.
    c.change(profile);
    auto made = create_profile_backup(profile, dir / "backup");
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().text(), c.message) << c.name;
  }
}

TEST(CreateProfileBackup, RefusesAnExistingFolderAndMissingParent) {
  ScratchDir dir;
  testing::write_sample_profile(dir / "data");
  // The backup must make its own folder, so even an empty one is refused. It does not make missing
  // parents either, as the second call shows.
  fs::create_directories(dir / "backup");
  auto made = create_profile_backup(dir / "data", dir / "backup");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), UpdateError::Kind::Io);
  auto orphan = create_profile_backup(dir / "data", dir / "missing/backup");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), UpdateError::Kind::Io);
}

TEST(CreateProfileBackup, EmptyProfileGivesNullEntriesOnly) {
  ScratchDir dir;
  fs::create_directories(dir / "data");
  ASSERT_TRUE(create_profile_backup(dir / "data", dir / "backup"));
  auto snapshot = verify_profile_backup(dir / "backup");
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  for (auto const& [name, entry] : snapshot->entries) EXPECT_FALSE(entry) << name;
  // Missing entries make no rows, and neither does cloud-storage, the parent that gets a directory
  // row when the sample profile is backed up.
  EXPECT_EQ(snapshot->catalog->records, 0u);
  EXPECT_FALSE(exists(dir / "backup/cloud-storage"));
}

TEST(CopyAppFile, CopiesWithDigestAndRefusesLinks) {
  ScratchDir dir;
  write_file(dir / "source", "abc");
  // The missing folders deep and deep/er are made along the way, unlike the parent of a whole
  // backup.
  auto copied = copy_app_file(dir / "source", dir / "deep/er/copy");
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(copied->bytes, 3u);
  EXPECT_EQ(copied->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(testing::read_file(dir / "deep/er/copy"), "abc");
  fs::create_symlink(dir / "source", dir / "link");
  auto linked = copy_app_file(dir / "link", dir / "other");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), UpdateError::Kind::Io);
  auto again = copy_app_file(dir / "source", dir / "deep/er/copy");  // never overwrites
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), UpdateError::Kind::Io);
}

// The flush checks what each path is, never its name: a backup folder holds
// only files and folders, and names the profile walk would refuse never reach it.
TEST(FlushBackupDirectory, GoesThroughFilesAndFoldersAndStopsAtAnythingElse) {
  struct Case {
    char const* name;
    std::function<void(std::string const&)> add;
    char const* message;  // none: the flush succeeds
  };
  // Every row starts from the same tree: a file at the top, one two folders down and an empty
  // folder. The link and the FIFO are put below the top, so a flush that looked only at the first
  // level would miss them.
  Case const cases[] = {
      {"files and folders", [](auto const&) {}, nullptr},
      {"a name the profile walk refuses", [](auto const& b) { write_file(b + "/deep/er/a\\b", "x"); }, nullptr},
      {"a link deep down", [](auto const& b) { fs::create_symlink(b + "/top.txt", b + "/deep/er/link"); },
       "invalid update metadata: unsafe backup directory during flush"},
      {"a FIFO", [](auto const& b) { ASSERT_EQ(::mkfifo((b + "/deep/fifo").c_str(), 0600), 0); },
       "invalid update metadata: unsafe backup directory during flush"},
  };
  for (auto const& c : cases) {
    ScratchDir dir;
    auto const backup = dir / "backup";
    write_file(backup + "/top.txt", "t");
    write_file(backup + "/deep/er/file", "f");
    fs::create_directories(backup + "/empty");
    c.add(backup);
    auto flushed = flush_backup_directory(backup);
    if (c.message == nullptr) {
      // gtest evaluates the streamed part only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(flushed) << c.name << ": " << flushed.error().text();
    } else {
      ASSERT_FALSE(flushed) << c.name;
      EXPECT_EQ(flushed.error().text(), c.message) << c.name;
    }
  }
  ScratchDir dir;
  auto missing = flush_backup_directory(dir / "missing");
  ASSERT_FALSE(missing);
  // A path that is not there is an I/O error; the metadata error is kept for things of the wrong
  // kind.
  EXPECT_EQ(missing.error().kind(), UpdateError::Kind::Io);
}

TEST(EnsureParentDirs, MakesRealFoldersOnlyBelowTheRoot) {
  ScratchDir dir;
  // The last component is taken as the file still to come, so a and a/b are made but c is not.
  ASSERT_TRUE(ensure_parent_dirs(dir.path(), dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  // The link points to a real folder inside the root, so following it would not even leave the
  // root, yet it is refused.
  fs::create_symlink(dir / "a", dir / "l");
  struct Case {
    std::string path;
    char const* message;
  };
  // "/elsewhere/x" does not start with the root. "a/../x/y" does, and would still end up below it,
  // but the ".." is refused with the same message as a link.
  Case const cases[] = {
      {dir / "l/x/y", "invalid update metadata: unsafe profile restore parent"},
      {"/elsewhere/x", "invalid update metadata: profile restore path escaped root"},
      {dir / "a/../x/y", "invalid update metadata: unsafe profile restore parent"},
  };
  for (auto const& c : cases) {
    auto made = ensure_parent_dirs(dir.path(), c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().text(), c.message) << c.path;
  }
}

}  // namespace
}  // namespace mb::updates
