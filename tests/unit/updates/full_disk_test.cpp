// A full disk never stops a start that the current release can make: an
// update that cannot be recorded waits, a failed metadata write is an I/O
// error, and a rollback stopped for lack of room (or of file entries)
// resumes once there is room.
// Each case runs on a small tmpfs of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "backup_test_support.h"
#include "private_mounts.h"
#include "rollback_checks.h"
#include "updates/backup/backup_verify.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::exists;
using testing::UpdateFixture;
using testing::write_file;

constexpr char kNoSpace[] = "I/O error: No space left on device (os error 28)";
constexpr char kDeferred[] = "The update could not prepare a safe backup.";
constexpr char kNotRestored[] =
    "The previous version could not be restored because the disk holding the profile folder is full: ";
constexpr char kNotConfirmed[] =
    ". The update could not be confirmed because the disk holding the profile folder is full: ";
constexpr char kNoEntries[] =
    "The previous version could not be restored because the disk holding the profile folder has no free file "
    "entries left (it still has space): ";

// What the files at or below `path` take on the disk.
std::uint64_t allocated(std::string const& path) {
  std::uint64_t total = 0;
  auto const add = [&](fs::path const& item) {
    struct stat status {};
    if (::lstat(item.c_str(), &status) == 0) total += static_cast<std::uint64_t>(status.st_blocks) * 512;
  };
  add(path);
  if (fs::is_directory(path)) {
    for (auto const& item : fs::recursive_directory_iterator(path)) add(item.path());
  }
  return total;
}

std::string backup_of(UpdateFixture const& f) {
  auto trial = read_trial_pointer(f.storage("trial.json"));
  return trial ? f.storage("backups/" + trial->backup) : std::string();
}

void expect_deferred(UpdateFixture const& f, Result<BootSelection, UpdateError> const& selection) {
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_FALSE(selection->trial);
  EXPECT_EQ(selection->version, "1.0.0");
  for (auto const* name : {"trial.json", "preparing-backup.json", "pending.json"}) {
    EXPECT_FALSE(exists(f.storage(name))) << name;
  }
  EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  auto notice = read_deferred_update(f.runtime);
  ASSERT_TRUE(notice) << notice.error().text();
  ASSERT_TRUE(*notice);
  EXPECT_THAT(**notice, StartsWith(kDeferred));
  EXPECT_THAT(**notice, HasSubstr(kNoSpace));
}

TEST(FullDisk, ATrialPointerThatDoesNotFitDefersTheUpdate) {
  testing::run_with_private_mounts("size=32m", [] {
    UpdateFixture f(false);
    // A large manifest: "trial.json" needs far more room than what a backup
    // holds only while it is made (the catalogue's journal).
    testing::stage_release(f.runtime, "1.2.3", 1500);
    testing::write_pending(f.runtime, "1.2.3");
    auto const& data = f.runtime.data_dir;

    // What the backup and "trial.json" take, from a trial rolled back again.
    auto calibration = select_boot_runtime(f.runtime, "calibration");
    ASSERT_TRUE(calibration && calibration->trial);
    auto const backup_bytes = allocated(backup_of(f));
    auto const trial_bytes = allocated(f.storage("trial.json"));
    ASSERT_TRUE(report_trial_failure(f.runtime, "calibration"));
    testing::write_pending(f.runtime, "1.2.3");
    auto const marker_bytes = allocated(f.storage("pending.json"));  // a file as small as the marker
    auto const profile_before = testing::profile_state(data);

    // Room for the marker and the backup, and for half of "trial.json".
    testing::fill_disk(f.scratch.path(), marker_bytes + backup_bytes + trial_bytes / 2);
    auto selection = select_boot_runtime(f.runtime, "full-disk");
    expect_deferred(f, selection);
    EXPECT_EQ(testing::profile_state(data), profile_before);
    // While the disk stays full the same release starts.
    auto again = select_boot_runtime(f.runtime, "still-full");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->version, "1.0.0");
  });
}

TEST(FullDisk, NothingFreeWithAnUpdatePendingDefersIt) {
  testing::run_with_private_mounts("size=16m", [] {
    UpdateFixture f;
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    testing::fill_disk(f.scratch.path(), 0);
    expect_deferred(f, select_boot_runtime(f.runtime, "full-disk"));
    EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before);
  });
}

TEST(FullDisk, AFailedMetadataWriteIsAnIoError) {
  testing::run_with_private_mounts("size=16m", [] {
    UpdateFixture f;
    ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
    testing::fill_disk(f.scratch.path(), 0);

    auto written = write_active_pointer(f.storage("active.json"), testing::sample_pointer());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), UpdateError::Kind::Io);
    EXPECT_EQ(written.error().text(), kNoSpace);
    // The engine's readiness answer says where and what to do.
    auto confirmed = confirm_trial_ready(f.runtime, "trial-launch");
    ASSERT_FALSE(confirmed);
    EXPECT_THAT(confirmed.error().text(), StartsWith(kNoSpace + (kNotConfirmed + f.runtime.data_dir) + ". Free "));
    EXPECT_FALSE(exists(f.storage("active.json")));
    EXPECT_TRUE(exists(f.storage("trial.json")));
    for (auto const& item : fs::directory_iterator(f.runtime.storage_root)) {
      EXPECT_FALSE(item.path().filename().string().ends_with(".tmp")) << item.path();
    }
  });
}

TEST(FullDisk, ARollbackStoppedForLackOfRoomResumesOnceThereIsRoom) {
  testing::run_with_private_mounts("size=16m", [] {
    UpdateFixture f;
    auto const& data = f.runtime.data_dir;
    auto const profile_before = testing::profile_state(data);
    ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
    // The trial dropped the vault, so putting it back needs room.
    fs::remove_all(f.profile("vault"));
    write_file(f.profile("settings.json"), "trial settings");
    testing::fill_disk(f.scratch.path(), 0);

    auto stopped = select_boot_runtime(f.runtime, "full-disk");
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error().text(), StartsWith(kNoSpace));
    EXPECT_TRUE(exists(f.storage("trial.json")));
    EXPECT_TRUE(verify_profile_backup(backup_of(f)));  // still whole

    fs::remove(f.scratch / "filler");
    testing::expect_rolled_back(f, select_boot_runtime(f.runtime, "room-again"), profile_before);
  });
}

// The amount a message asks the user to free, in bytes ("Free about 336 KB").
std::uint64_t announced_room(std::string const& text) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex("Free about ([0-9]+)(\\.[0-9])? (KB|MB|GB) on that disk"))) return 0;
  double const unit = found[3] == "KB" ? 1e3 : found[3] == "MB" ? 1e6 : 1e9;
  return static_cast<std::uint64_t>(std::stod(found[1].str() + found[2].str()) * unit);
}

// The user's notes: small ones packed into the catalogue, a large one copied.
void write_notes(UpdateFixture const& f) {
  for (int i = 0; i < 20; ++i) {
    write_file(f.profile("vault/notes/note-" + std::to_string(i) + ".md"), std::string(16'000, 'n'));
  }
  write_file(f.profile("vault/notes/Drafts Big.md"), std::string(80'000, 'd'));
}

// A rollback that a full disk stops says why, where and about how much room
// it needs; freeing that much lets the next start finish it.
TEST(FullDisk, ARollbackShortOfRoomSaysWhereAndHowMuchRoomItNeeds) {
  struct Case {
    char const* name;
    std::vector<char const*> removed;  // what the trial deleted
    bool half_the_room_left;           // else the disk is filled completely
    bool by_watchdog;                  // else by the next start
  };
  Case const cases[] = {
      {"the vault gone, the next start", {"vault"}, false, false},
      {"the vault and a database gone, room for half, the watchdog", {"vault", "project-work.sqlite"}, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_with_private_mounts("size=16m", [&] {
      UpdateFixture f;
      auto const& data = f.runtime.data_dir;
      write_notes(f);
      auto const profile_before = testing::profile_state(data);
      ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
      std::uint64_t deleted = 0;
      for (auto const* name : c.removed) {
        deleted += allocated(f.profile(name));
        fs::remove_all(f.profile(name));
      }
      testing::fill_disk(f.scratch.path(), c.half_the_room_left ? deleted / 2 : 0);

      auto const roll_back = [&]() -> Result<void, UpdateError> {
        if (c.by_watchdog) return report_trial_failure(f.runtime, "trial-launch");
        auto selection = select_boot_runtime(f.runtime, "full-disk");
        if (!selection) return unexpected(std::move(selection).error());
        return {};
      };
      auto stopped = roll_back();
      ASSERT_FALSE(stopped);
      auto const text = stopped.error().text();
      EXPECT_EQ(stopped.error().kind(), UpdateError::Kind::Io);
      EXPECT_THAT(text, StartsWith(std::string(kNoSpace) + ". " + kNotRestored + data + ". "));
      EXPECT_THAT(text, HasSubstr("reopen the app"));
      auto const room = announced_room(text);
      auto const free_left = testing::free_bytes(f.scratch.path());
      // About what the trial deleted, less what is still free: not the
      // whole backup, and not nothing.
      EXPECT_GE(room + free_left, deleted / 2) << text;
      EXPECT_LE(room + free_left, deleted + 64'000) << text;
      EXPECT_TRUE(exists(f.storage("trial.json")));
      EXPECT_TRUE(verify_profile_backup(backup_of(f)));

      // Exactly the room asked for is enough.
      fs::remove(f.scratch / "filler");
      testing::fill_disk(f.scratch.path(), free_left + room);
      testing::expect_rolled_back(f, select_boot_runtime(f.runtime, "room-again"), profile_before);
    });
  }
}

// The files or folders a message asks the user to remove ("Remove about 12
// files or folders").
std::uint64_t announced_entries(std::string const& text) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex("Remove about ([0-9]+) files? or folders? on that disk"))) return 0;
  return std::stoull(found[1].str());
}

// Out of file entries (inodes) with space to spare: freeing space would not
// help, so the message says what is short and about how many files to
// remove; removing that many lets the next start finish the rollback.
TEST(FullDisk, ARollbackOutOfFileEntriesSaysHowManyFilesToRemove) {
  testing::run_with_private_mounts("size=32m,nr_inodes=3000", [] {
    UpdateFixture f;
    auto const& data = f.runtime.data_dir;
    write_notes(f);
    auto const profile_before = testing::profile_state(data);
    ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
    auto const vault_entries = 1 + static_cast<std::uint64_t>(std::distance(
                                       fs::recursive_directory_iterator(f.profile("vault")), {}));
    fs::remove_all(f.profile("vault"));
    auto const fillers = testing::use_up_file_entries(f.scratch.path());
    ASSERT_GT(testing::free_bytes(f.scratch.path()), 8'000'000u);

    auto const expect_told = [&](UpdateError const& error) {
      auto const text = error.text();
      EXPECT_EQ(error.kind(), UpdateError::Kind::Io);
      EXPECT_THAT(text, StartsWith(std::string(kNoSpace) + ". " + kNoEntries + data + ". Remove about "));
      EXPECT_THAT(text, EndsWith(" on that disk and reopen the app to complete the restore; the backup is kept "
                                 "until then."));
      // The vault's folders and files, none of which has an entry now.
      auto const asked = announced_entries(text);
      EXPECT_GE(asked, vault_entries) << text;
      EXPECT_LE(asked, vault_entries + 2) << text;
    };
    auto const by_watchdog = report_trial_failure(f.runtime, "trial-launch");
    ASSERT_FALSE(by_watchdog);
    expect_told(by_watchdog.error());
    auto const next = select_boot_runtime(f.runtime, "no-entries");
    ASSERT_FALSE(next);
    expect_told(next.error());
    EXPECT_TRUE(exists(f.storage("trial.json")));
    EXPECT_TRUE(verify_profile_backup(backup_of(f)));

    // Exactly as many entries as asked for are enough.
    auto const asked = announced_entries(next.error().text());
    ASSERT_LE(asked, fillers);
    for (std::uint64_t i = 0; i < asked; ++i) fs::remove(f.scratch / ("entries/" + std::to_string(i)));
    testing::expect_rolled_back(f, select_boot_runtime(f.runtime, "entries-again"), profile_before);
  });
}

TEST(FullDisk, ADiskFilledDuringATrialStillBootsTheConfirmedRelease) {
  testing::run_with_private_mounts("size=16m", [] {
    UpdateFixture f;
    ASSERT_TRUE(select_boot_runtime(f.runtime, "first-trial"));
    ASSERT_TRUE(confirm_trial_ready(f.runtime, "first-trial"));
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    testing::stage_release(f.runtime, "1.2.4");
    testing::write_pending(f.runtime, "1.2.4");
    auto trial = select_boot_runtime(f.runtime, "second-trial");
    ASSERT_TRUE(trial && trial->trial && trial->version == "1.2.4");
    write_file(f.profile("workspace.json"), R"({"changed":"during the trial"})");
    testing::fill_disk(f.scratch.path(), 0);
    auto confirmed = confirm_trial_ready(f.runtime, "second-trial");
    ASSERT_FALSE(confirmed);
    EXPECT_THAT(confirmed.error().text(), StartsWith(kNoSpace + (kNotConfirmed + f.runtime.data_dir)));

    // The disk stays full: the rollback puts back what fits and the
    // pointers it already holds, and both starts boot the confirmed release.
    for (auto const* launch : {"next-launch", "launch-after"}) {
      auto next = select_boot_runtime(f.runtime, launch);
      ASSERT_TRUE(next) << launch << ": " << next.error().text();
      EXPECT_FALSE(next->trial) << launch;
      EXPECT_EQ(next->version, "1.2.3") << launch;
    }
    EXPECT_TRUE(testing::profile_state(f.runtime.data_dir) == profile_before);
    EXPECT_FALSE(exists(f.storage("trial.json")));
  });
}

}  // namespace
}  // namespace mb::updates
