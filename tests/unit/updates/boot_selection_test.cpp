// The boot selection's state machine on real update storage and profiles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "backup_test_support.h"
#include "core/uuid.h"
#include "updates/backup/backup_verify.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::UpdateFixture;
using testing::write_file;

// Shaped like a UUID, though other tests pass plain words such as "next" and the selection takes
// those too. The trial pointer records this id, and confirm_trial_ready gets the same one later.
constexpr char kBootId[] = "6f1f2a4e-8d0b-4c54-9a43-1e0a6f0c9b11";

// With neither a pending update nor an active release, the selection falls back to the payload
// root and the version of the baseline.
TEST(SelectBootRuntime, FirstStartBootsTheVerifiedBaseline) {
  testing::ScratchDir scratch;
  auto runtime = testing::test_runtime(scratch / "data");
  testing::write_baseline(runtime);
  auto selection = select_boot_runtime(runtime, kBootId);
  ASSERT_TRUE(selection) << selection.error().text();
  // Checked on its own because the comparison below copies the selection's own agent_image into
  // the expected value, so that equality can't tell whether it is set.
  EXPECT_TRUE(selection->agent_image);
  EXPECT_EQ(*selection, (BootSelection{runtime.payload_root, "1.0.0", std::nullopt,
                                       runtime.payload_root + "/agent/run", false, selection->agent_image}));
  for (auto const* folder : {"staging", "releases", "staged", "backups", "downloads"}) {
    EXPECT_TRUE(fs::is_directory(runtime.storage_root + "/" + folder)) << folder;
  }

  // The second start reuses the storage left by the first and differs only in the descriptor:
  // without a baseline agent the start still succeeds, with no agent path.
  runtime.descriptor.baseline_agent.reset();
  auto without_agent = select_boot_runtime(runtime, kBootId);
  ASSERT_TRUE(without_agent);
  EXPECT_EQ(without_agent->agent, std::nullopt);
}

TEST(SelectBootRuntime, RefusesAnOverlongBootIdBeforeTouchingAnything) {
  testing::ScratchDir scratch;
  auto const runtime = testing::test_runtime(scratch / "data");
  // Both ends of the length rule: an empty id and one of 129 characters.
  for (auto const& id : {std::string(), std::string(129, 'b')}) {
    auto selection = select_boot_runtime(runtime, id);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error().text(), "invalid update metadata: invalid boot id");
  }
  // Nothing in this test creates the data folder, so its absence shows that the id is checked
  // before any storage folder is made.
  EXPECT_FALSE(exists(scratch / "data"));
}

// The fixture comes with release 1.2.3 staged and pending, so a single call goes through the
// check, the backup and the start of the trial.
TEST(SelectBootRuntime, PendingUpdateIsBackedUpAndStartedAsTrial) {
  UpdateFixture f;
  auto const profile_before = testing::profile_state(f.runtime.data_dir);
  auto selection = select_boot_runtime(f.runtime, kBootId);
  ASSERT_TRUE(selection) << selection.error().text();
  auto const release = f.storage("releases/1.2.3-release");
  EXPECT_TRUE(selection->agent_image);
  EXPECT_EQ(*selection,
            (BootSelection{release, "1.2.3", kBootId, release + "/agent/run", true, selection->agent_image}));

  auto trial = read_trial_pointer(f.storage("trial.json"));
  ASSERT_TRUE(trial) << trial.error().text();
  EXPECT_EQ(trial->boot_id, kBootId);
  // No release was active before this trial, so there is no previous pointer and a rollback leads
  // to the baseline.
  EXPECT_EQ(trial->previous, std::nullopt);
  EXPECT_TRUE(trial->backup.starts_with("1.2.3-"));
  EXPECT_TRUE(verify_profile_backup(f.storage("backups/" + trial->backup)));
  // The pending request and the backup marker are both used up once the trial pointer stands; from
  // here trial.json alone carries the state to the next start.
  EXPECT_FALSE(exists(f.storage("pending.json")));
  EXPECT_FALSE(exists(f.storage("preparing-backup.json")));
  EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before);
}

TEST(SelectBootRuntime, BrokenPendingUpdateStopsTheStartAndRemovesNothing) {
  struct Case {
    char const* name;
    std::function<void(UpdateFixture&)> breakage;
    char const* message;
  };
  Case const cases[] = {
      {"release file changed",
       [](UpdateFixture& f) { write_file(f.storage("releases/1.2.3-release/data/table.json"), "[]"); },
       "invalid update metadata: file hash mismatch: data/table.json"},
      {"staged pointer of another version",
       [](UpdateFixture& f) {
         // The pointer for 1.2.4 is well formed but lies in the file for 1.2.3, so the refusal
         // comes from comparing it with the pending version, not from parsing.
         auto other = testing::stage_release(f.runtime, "1.2.4");
         write_file(f.storage("staged/1.2.3.json"), pointer_pretty(other) + "\n");
       },
       "invalid update metadata: pending pointer mismatch"},
      {"staged pointer missing", [](UpdateFixture& f) { fs::remove(f.storage("staged/1.2.3.json")); },
       "I/O error: No such file or directory (os error 2)"},
      {"pending version not strict", [](UpdateFixture& f) { testing::write_pending(f.runtime, "1.2"); },
       "invalid update metadata: version must be strict numeric semver"},
  };
  for (auto const& c : cases) {
    UpdateFixture f;
    c.breakage(f);
    auto selection = select_boot_runtime(f.runtime, kBootId);
    ASSERT_FALSE(selection) << c.name;
    EXPECT_EQ(selection.error().text(), c.message) << c.name;
    // The pending request outlives the error, unlike after a failed backup, which uses it up and
    // starts the previous version. The empty backups folder shows that no backup remains from the
    // refused start.
    EXPECT_TRUE(exists(f.storage("pending.json"))) << c.name;
    EXPECT_TRUE(fs::is_empty(f.storage("backups"))) << c.name;
  }
}

TEST(SelectBootRuntime, LeftOverTrialIsRolledBackBeforePendingIsRead) {
  UpdateFixture f;
  auto const profile_before = testing::profile_state(f.runtime.data_dir);
  // This start leaves trial.json behind, and no confirm_trial_ready follows, which is what makes
  // the next start roll back.
  ASSERT_TRUE(select_boot_runtime(f.runtime, kBootId));
  // The trial changed the profile, then the process died unconfirmed; the
  // updater meanwhile named the same version again.
  write_file(f.profile("settings.json"), "changed");
  // With the edit above and the removal below, the restore has to undo a changed, an added and a
  // deleted item.
  write_file(f.profile("custom-pets/new.png"), "new");
  fs::remove_all(f.profile("vault/notes"));
  testing::write_pending(f.runtime, "1.2.3");

  auto selection = select_boot_runtime(f.runtime, "second-launch");
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_FALSE(selection->trial);
  EXPECT_EQ(selection->version, "1.0.0");
  EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before);
  EXPECT_FALSE(exists(f.storage("trial.json")));
  // The rollback also drops the pending request for the version that just failed; otherwise this
  // same start would try 1.2.3 again.
  EXPECT_FALSE(exists(f.storage("pending.json")));
  EXPECT_FALSE(exists(f.storage("active.json")));
  EXPECT_TRUE(fs::is_empty(f.storage("backups")));
}

TEST(SelectBootRuntime, InterruptedBackupIsClearedThenPendingIsTried) {
  UpdateFixture f;
  auto const name = "1.2.3-" + *new_uuid_v4();
  write_file(f.storage("backups/" + name + "/settings.json"), "partial");
  // The marker names the partial folder, which is how the next start knows what to remove before
  // it makes a backup under a new name.
  ASSERT_TRUE(write_preparing_backup(f.storage("preparing-backup.json"), PreparingBackup{"1.2.3", name}));
  auto selection = select_boot_runtime(f.runtime, kBootId);
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_TRUE(selection->trial);
  EXPECT_FALSE(exists(f.storage("backups/" + name)));
  EXPECT_FALSE(exists(f.storage("preparing-backup.json")));

  UpdateFixture g;
  // The part after the version is "x" rather than a UUID as in the name above. The marker's name
  // decides which folder is removed, so a malformed one stops the start.
  ASSERT_TRUE(write_preparing_backup(g.storage("preparing-backup.json"), PreparingBackup{"1.2.3", "1.2.3-x"}));
  auto unsafe = select_boot_runtime(g.runtime, kBootId);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(), "invalid update metadata: unsafe preparing backup name");
}

TEST(SelectBootRuntime, FailedBackupDefersTheUpdateAndLeavesANotice) {
  UpdateFixture f;
  // A named pipe is neither a regular file nor a folder, so the backup fails on it partway through
  // the profile.
  ASSERT_EQ(::mkfifo(f.profile("vault/pipe").c_str(), 0600), 0);
  auto selection = select_boot_runtime(f.runtime, kBootId);
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_FALSE(selection->trial);
  EXPECT_EQ(selection->root, f.runtime.payload_root);
  // The request is dropped along with the partial backup, so the next start does not run into the
  // same failure again.
  EXPECT_FALSE(exists(f.storage("pending.json")));
  EXPECT_FALSE(exists(f.storage("preparing-backup.json")));
  EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  EXPECT_EQ(read_file(f.storage("deferred-update.json")),
            "{\n  \"message\": \"The update could not prepare a safe backup. Your previous version has opened and "
            "your saved work is unchanged. invalid update metadata: special file in app-owned data\",\n  "
            "\"version\": \"1.2.3\"\n}\n");

  auto notice = read_deferred_update(f.runtime);
  ASSERT_TRUE(notice);
  // The outer result tells of a read error, the inner optional of whether a notice was waiting.
  // Reading removes the file, so the message is handed out once.
  ASSERT_TRUE(*notice);
  EXPECT_TRUE((*notice)->ends_with("special file in app-owned data"));
  EXPECT_FALSE(exists(f.storage("deferred-update.json")));
}

TEST(SelectBootRuntime, ConfirmedReleaseIsActiveAndNextUpdateKeepsItAsPrevious) {
  UpdateFixture f;
  ASSERT_TRUE(select_boot_runtime(f.runtime, kBootId));
  // The id must be the one the trial was started with. Confirming makes the release active, so the
  // next start, under another id, keeps 1.2.3 instead of rolling it back.
  ASSERT_TRUE(confirm_trial_ready(f.runtime, kBootId));
  auto active = select_boot_runtime(f.runtime, "next");
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(active->version, "1.2.3");
  EXPECT_FALSE(active->trial);

  // Read before 1.2.4 is staged, to compare the new trial with the pointer as the confirmation
  // left it.
  auto const previous = read_active_pointer(f.storage("active.json"));
  testing::stage_release(f.runtime, "1.2.4");
  testing::write_pending(f.runtime, "1.2.4");
  auto trial_boot = select_boot_runtime(f.runtime, "third");
  ASSERT_TRUE(trial_boot) << trial_boot.error().text();
  EXPECT_EQ(trial_boot->version, "1.2.4");
  auto trial = read_trial_pointer(f.storage("trial.json"));
  ASSERT_TRUE(trial);
  // Two dereferences, for the result and the optional inside it. The trial carries the whole
  // active pointer of 1.2.3, where the first trial had none.
  EXPECT_EQ(trial->previous, **previous);
}

}  // namespace
}  // namespace mb::updates
