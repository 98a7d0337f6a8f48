// The backup catalogue's disk: a full disk, a write error, a read-only disk
// or a read error met by the database library is told as the same disk
// failure as a copied file's: which folder's disk, what it lacks or does,
// what to do. Only a catalogue that is not what the host wrote is invalid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "backup_test_support.h"
#include "private_mounts.h"
#include "rollback_checks.h"
#include "sqlite_calls.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/backup/backup_create.h"
#include "updates/backup/backup_verify.h"
#include "updates/backup/profile_backup.h"
#include "updates/backup/snapshot.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::ArmedSqliteFailure;
using testing::exists;
using testing::SqliteCall;
using testing::SqliteFailure;
using testing::UpdateFixture;
using testing::write_file;

constexpr char kFull[] = "is full: ";
constexpr char kUnreliable[] = "reported a read or write error: ";
constexpr char kReadOnly[] = "is read-only: ";

// Small notes, which the backup packs into its catalogue.
void write_small_notes(UpdateFixture const& f, int count) {
  for (int i = 0; i < count; ++i) {
    write_file(f.profile("vault/notes/note-" + std::to_string(i) + ".md"), std::string(1'400, 'n'));
  }
}

std::string backup_of(UpdateFixture const& f) {
  auto trial = read_trial_pointer(f.storage("trial.json"));
  return trial ? f.storage("backups/" + trial->backup) : std::string();
}

// The start went on with the previous release and left the notice that
// the update waits, with the disk's words after the system's error.
void expect_deferred_for_the_disk(UpdateFixture const& f, Result<BootSelection, UpdateError> const& selection,
                                  int error, char const* disk, char const* action) {
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_FALSE(selection->trial);
  EXPECT_EQ(selection->version, testing::kBaselineVersion);
  EXPECT_FALSE(exists(f.storage("pending.json")));
  EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  auto const notice = read_deferred_update(f.runtime);
  ASSERT_TRUE(notice) << notice.error().text();
  ASSERT_TRUE(*notice);
  EXPECT_EQ(**notice, std::string(kBackupDeferredMessage) + UpdateError::io_errno(error).text() +
                          ". The disk holding the profile folder " + disk + f.runtime.data_dir + action);
}

constexpr char kFreeSpace[] = ". Free some space on that disk; the update waits until the app offers it again.";

// 1,500 notes of 1.4 KB (2.1 MB in the catalogue) and from 200 KB to
// 1.2 MB free: the catalogue is what fills the disk.
TEST(CatalogueDisk, ACatalogueThatFillsTheDiskDefersTheUpdateAsAFullDisk) {
  for (std::uint64_t const left : {200'000u, 600'000u, 1'200'000u}) {
    SCOPED_TRACE(left);
    testing::run_with_private_mounts("size=24m", [&] {
      UpdateFixture f;
      write_small_notes(f, 1'500);
      auto const profile_before = testing::profile_state(f.runtime.data_dir);
      testing::fill_disk(f.scratch.path(), left);
      expect_deferred_for_the_disk(f, select_boot_runtime(f.runtime, "full-disk"), ENOSPC, kFull, kFreeSpace);
      EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before);
    });
  }
}

// Every write to the catalogue or its journal, or the journal's creation,
// fails as the disk says.
TEST(CatalogueDisk, ADiskErrorWritingTheCatalogueDefersTheUpdateWithTheDisksWords) {
  struct Case {
    SqliteCall call;
    int error;
    char const* disk;
    char const* action;
  };
  Case const cases[] = {
      {SqliteCall::write, ENOSPC, kFull, kFreeSpace},
      {SqliteCall::write, EIO, kUnreliable, ". Check that disk; the update waits until the app offers it again."},
      {SqliteCall::write, EROFS, kReadOnly, ". Make it writable; the update waits until the app offers it again."},
      {SqliteCall::open, ENOSPC, kFull, kFreeSpace},
      {SqliteCall::open, EROFS, kReadOnly, ". Make it writable; the update waits until the app offers it again."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.call)) + " " + std::to_string(c.error));
    UpdateFixture f;
    write_small_notes(f, 200);
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    // The journal is opened once the first row is written; the catalogue
    // itself was opened before.
    SqliteFailure failure{c.call, f.storage("backups/"), c.error};
    if (c.call == SqliteCall::open) failure.pass = 1;
    auto const selection = [&] {
      ArmedSqliteFailure const armed(failure);
      return select_boot_runtime(f.runtime, "failing-disk");
    }();
    EXPECT_GT(failure.failed, 0);
    expect_deferred_for_the_disk(f, selection, c.error, c.disk, c.action);
    EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before);
  }
}

// A read of the catalogue that fails once, wherever it falls: the rollback
// stops with the disk's read error, the backup stays whole, and the next
// start completes the rollback.
TEST(CatalogueDisk, AReadErrorOnTheCatalogueStopsARollbackAsOneAndTheNextStartRollsBack) {
  struct Case {
    char const* name;
    SqliteCall call;
    int pass;
    bool by_watchdog;
  };
  Case const cases[] = {
      {"opening it", SqliteCall::open, 0, false},
      {"its header", SqliteCall::read, 0, false},
      {"a page in the middle of a query", SqliteCall::read, 5, false},
      {"a page of the restore", SqliteCall::read, 60, false},
      {"a page, the watchdog", SqliteCall::read, 5, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    write_small_notes(f, 300);
    auto const& data = f.runtime.data_dir;
    auto const profile_before = testing::profile_state(data);
    ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
    fs::remove_all(f.profile("vault/notes"));
    auto const backup = backup_of(f);

    SqliteFailure failure{c.call, fs::path(backup) / kCatalogueFile, EIO, c.pass, true};
    auto const stopped = [&]() -> Result<void, UpdateError> {
      ArmedSqliteFailure const armed(failure);
      if (c.by_watchdog) return report_trial_failure(f.runtime, "trial-launch");
      auto selection = select_boot_runtime(f.runtime, "failing-read");
      if (!selection) return unexpected(std::move(selection).error());
      return {};
    }();
    ASSERT_EQ(failure.failed, 1);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(),
              UpdateError::io_errno(EIO).text() +
                  ". The previous version could not be restored because the disk holding the profile folder " +
                  kUnreliable + data +
                  ". Reopen the app to try the restore again, and check that disk if the error comes back; the "
                  "backup is kept until the restore completes.");
    EXPECT_TRUE(exists(f.storage("trial.json")));
    EXPECT_TRUE(verify_profile_backup(backup));

    testing::expect_rolled_back(f, select_boot_runtime(f.runtime, "disk-again"), profile_before);
  }
}

// A catalogue that is not what the host wrote, on a disk that reads it
// well, is still invalid: one that is no database, one with a page of
// other bytes.
TEST(CatalogueDisk, ACatalogueThatIsNotWhatTheHostWroteIsInvalid) {
  struct Case {
    char const* name;
    std::string (*damage)(std::string bytes);
    char const* message;
  };
  Case const cases[] = {
      {"no database", [](std::string bytes) { return std::string(bytes.size(), 'x'); },
       "backup inventory: file is not a database"},
      {"a page of other bytes",
       [](std::string bytes) { return bytes.replace(4096, 4096, std::string(4096, 'x')); },
       "backup inventory: database disk image is malformed"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f(false);
    write_small_notes(f, 300);
    auto const catalogue = f.storage("catalogue");
    ASSERT_TRUE(create_profile_backup(f.runtime.data_dir, catalogue));
    auto const path = catalogue + "/" + kCatalogueFile;
    write_file(path, c.damage(testing::read_file(path)));
    auto reader = open_catalogue_read_only(path, CatalogueReadPurpose::restore);
    auto const read = [&]() -> Result<void, UpdateError> {
      if (!reader) return unexpected(reader.error());
      return reader->for_each_packed_row([](auto const&) -> Result<void, UpdateError> { return {}; });
    }();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), UpdateError::Kind::InvalidMetadata);
    EXPECT_EQ(read.error().text(), std::string("invalid update metadata: ") + c.message);
  }
}

}  // namespace
}  // namespace mb::updates
