// A disk that fails a backup or a rollback with a read or write error (EIO)
// or as read-only (EROFS): the message names the profile folder and says
// what becomes of the update or the backup, and nothing is lost: the next
// start on a working disk tries again. The failing call is this program's
// own (call_hooks.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "backup_test_support.h"
#include "call_hooks.h"
#include "rollback_checks.h"
#include "updates/backup/backup_verify.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::CallHook;
using testing::exists;
using testing::UpdateFixture;
using testing::write_file;

std::string backup_of(UpdateFixture const& f) {
  auto trial = read_trial_pointer(f.storage("trial.json"));
  return trial ? f.storage("backups/" + trial->backup) : std::string();
}

struct Case {
  char const* name;
  Call call;
  char const* target;  // below the data directory
  int error;
  bool by_watchdog;  // else by the next start
  // After "I/O error: <description>. ", the folder in between.
  char const* before_folder;
  char const* after_folder;
};

constexpr char kRestoreFailed[] =
    "The previous version could not be restored because the disk holding the profile folder ";
constexpr char kUnreliable[] = "reported a read or write error: ";
constexpr char kReadOnly[] = "is read-only: ";
constexpr char kTryAgain[] =
    ". Reopen the app to try the restore again, and check that disk if the error comes back; the backup is kept "
    "until the restore completes.";
constexpr char kMakeWritable[] =
    ". Make it writable and reopen the app to complete the restore; the backup is kept until then.";

TEST(DiskErrors, ARollbackStoppedByTheDiskNamesTheFolderAndKeepsTheBackup) {
  Case const cases[] = {
      // Clearing what the trial left in a folder.
      {"EIO removing, the next start", Call::unlinkat, "vault/notes", EIO, false, kUnreliable, kTryAgain},
      // Making a folder the trial removed.
      {"EROFS making a folder, the watchdog", Call::mkdirat, "vault", EROFS, true, kReadOnly, kMakeWritable},
      {"EIO making a folder, the watchdog", Call::mkdirat, "vault", EIO, true, kUnreliable, kTryAgain},
      {"EROFS removing, the next start", Call::unlinkat, "vault/notes", EROFS, false, kReadOnly, kMakeWritable},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    auto const& data = f.runtime.data_dir;
    auto const profile_before = testing::profile_state(data);
    ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
    write_file(f.profile("vault/notes/made-in-trial.txt"), "the trial's");
    if (c.call == Call::mkdirat) fs::remove_all(f.profile(c.target));
    auto const backup = backup_of(f);

    CallHook hook{c.call, f.profile(c.target)};
    hook.fail_with = c.error;
    auto const stopped = [&]() -> Result<void, UpdateError> {
      testing::ArmedHook const armed(hook);
      if (c.by_watchdog) return report_trial_failure(f.runtime, "trial-launch");
      auto selection = select_boot_runtime(f.runtime, "failing-disk");
      if (!selection) return unexpected(std::move(selection).error());
      return {};
    }();
    ASSERT_TRUE(hook.fired);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), UpdateError::Kind::Io);
    EXPECT_EQ(stopped.error().os_error(), OsError{c.error});
    EXPECT_EQ(stopped.error().text(), UpdateError::io_errno(c.error).text() + ". " + kRestoreFailed +
                                          c.before_folder + data + c.after_folder);
    EXPECT_TRUE(exists(f.storage("trial.json")));
    EXPECT_TRUE(verify_profile_backup(backup));

    testing::expect_rolled_back(f, select_boot_runtime(f.runtime, "disk-again"), profile_before);
  }
}

// The backup before a trial: the update is deferred, as after any failed
// backup, and its notice says which disk failed and that the update waits.
TEST(DiskErrors, ABackupStoppedByTheDiskNamesTheFolderAndDefersTheUpdate) {
  struct BackupCase {
    int error;
    char const* disk;
    char const* action;
  };
  BackupCase const cases[] = {
      {EIO, kUnreliable, ". Check that disk; the update waits until the app offers it again."},
      {EROFS, kReadOnly, ". Make it writable; the update waits until the app offers it again."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error);
    UpdateFixture f;
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    // The first folder the backup makes is its own.
    CallHook hook{Call::mkdir, f.storage("backups")};
    hook.fail_with = c.error;
    auto const selection = [&] {
      testing::ArmedHook const armed(hook);
      return select_boot_runtime(f.runtime, "failing-disk");
    }();
    ASSERT_TRUE(hook.fired);
    ASSERT_TRUE(selection) << selection.error().text();
    EXPECT_FALSE(selection->trial);
    EXPECT_EQ(selection->version, "1.0.0");
    EXPECT_FALSE(exists(f.storage("pending.json")));
    EXPECT_TRUE(fs::is_empty(f.storage("backups")));
    EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before);
    auto const notice = read_deferred_update(f.runtime);
    ASSERT_TRUE(notice) << notice.error().text();
    ASSERT_TRUE(*notice);
    EXPECT_EQ(**notice, std::string(kBackupDeferredMessage) + UpdateError::io_errno(c.error).text() +
                            ". The disk holding the profile folder " + c.disk + f.runtime.data_dir + c.action);
  }
}

}  // namespace
}  // namespace mb::updates
