// A folder or file mounted inside the profile, from another file system or
// bound from the profile's own, made before the update or during the trial:
// the backup copies nothing below it, the rollback neither empties nor
// removes it nor writes into it, restores everything else and names it on
// standard error, and the next start boots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "backup_format_support.h"
#include "backup_test_support.h"
#include "private_mounts.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::exists;
using testing::read_file;
using testing::UpdateFixture;
using testing::write_file;

enum class Mount { bind_same_fs, tmpfs };
enum class When { before_update, during_trial };

struct Case {
  char const* place;  // relative to the profile
  Mount mount;
  When when;
};

// What is visible at a mount point: its tree, or a mounted file's content.
std::map<std::string, std::string> mounted_state(std::string const& place) {
  if (fs::is_directory(place)) return testing::tree_state(place);
  return {{"", read_file(place)}};
}

// Mounts something holding five files of its own at `place`.
void mount_at(UpdateFixture const& f, Case const& c, std::string const& place) {
  if (c.mount == Mount::tmpfs) {
    testing::mount_tmpfs(place, "size=1m");
    for (int i = 0; i < 5; ++i) write_file(place + "/m" + std::to_string(i) + ".txt", "mounted " + std::to_string(i));
    return;
  }
  auto const outside = f.scratch / "outside";
  if (fs::is_directory(place)) {
    for (int i = 0; i < 5; ++i) write_file(outside + "/m" + std::to_string(i) + ".txt", "mounted " + std::to_string(i));
  } else {
    write_file(outside, "a file mounted over the entry");
  }
  testing::bind_mount(outside, place);
}

TEST(ProfileMounts, BackupAndRollbackLeaveMountPointsAlone) {
  Case const cases[] = {
      {"vault/remote", Mount::bind_same_fs, When::before_update},
      {"vault/remote", Mount::bind_same_fs, When::during_trial},
      {"vault/remote", Mount::tmpfs, When::before_update},
      {"vault/remote", Mount::tmpfs, When::during_trial},
      {"vault", Mount::tmpfs, When::before_update},
      {"vault", Mount::bind_same_fs, When::during_trial},
      {"settings.json", Mount::bind_same_fs, When::before_update},
      {"cloud-storage", Mount::bind_same_fs, When::during_trial},
  };
  // A case of its own, so that a fatal failure ends only that case.
  auto const run_case = [](Case const& c) {
    UpdateFixture f;
    auto const place = f.profile(c.place);
    // What the profile's own file system holds there, hidden by the mount.
    if (!exists(place)) write_file(place + "/kept.txt", "the profile's own");
    auto const profile_before = testing::profile_state(f.runtime.data_dir);

    if (c.when == When::before_update) mount_at(f, c, place);
    auto trial = select_boot_runtime(f.runtime, "trial-launch");
    ASSERT_TRUE(trial) << trial.error().text();
    ASSERT_TRUE(trial->trial);
    auto const backup = f.storage("backups/" + read_trial_pointer(f.storage("trial.json"))->backup);
    if (c.when == When::before_update) {
      // Nothing of the mounted file system is in the backup.
      EXPECT_FALSE(exists(backup + "/" + c.place + "/m0.txt"));
      EXPECT_FALSE(exists(backup + "/" + c.place + "/kept.txt"));
      auto reader = open_catalogue_read_only(backup + "/inventory.sqlite", CatalogueReadPurpose::verify);
      ASSERT_TRUE(reader);
      for (auto const* name : {"/m0.txt", "/kept.txt"}) {
        auto row = reader->row_of(std::string(c.place) + name);
        ASSERT_TRUE(row);
        EXPECT_FALSE(*row) << name;
      }
    }

    // The trial changes the profile, mounts and writes into the mount.
    write_file(f.profile("workspace.json"), R"({"changed":"during the trial"})");
    write_file(f.profile("custom-pets/cat.png"), "made during the trial");
    fs::remove(f.profile("Local State"));
    write_file(f.profile("local-history/2024/one.txt"), "edited during the trial");
    if (c.when == When::during_trial) mount_at(f, c, place);
    if (fs::is_directory(place)) {
      write_file(place + "/written-in-trial.txt", "the user's");
    } else {
      write_file(place, "written through the mount during the trial");
    }
    auto const mounted_before = mounted_state(place);

    ::testing::internal::CaptureStderr();
    auto next = select_boot_runtime(f.runtime, "next-launch");
    auto const reported = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_FALSE(next->trial);
    EXPECT_EQ(next->version, "1.0.0");
    EXPECT_EQ(mounted_state(place), mounted_before);
    EXPECT_THAT(reported, HasSubstr(place));
    EXPECT_FALSE(exists(f.storage("trial.json")));
    EXPECT_TRUE(fs::is_empty(f.storage("backups")));
    auto again = select_boot_runtime(f.runtime, "third-launch");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->trial);

    // Everything else is restored; below the mount the profile's own
    // files are as they were.
    testing::unmount(place);
    EXPECT_EQ(testing::profile_state(f.runtime.data_dir), profile_before);
  };
  testing::run_with_private_mounts("size=64m", [&] {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(c.place) + (c.mount == Mount::tmpfs ? " tmpfs" : " bind") +
                   (c.when == When::before_update ? " before the update" : " during the trial"));
      run_case(c);
    }
  });
}

// The mount points a backup recorded, in the table of their own that older
// hosts do not read; one the inventory also lists comes twice.
std::vector<std::string> recorded_mount_points(std::string const& backup) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((backup + "/inventory.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> paths;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT path FROM mount_points UNION ALL "
                               "SELECT path FROM inventory WHERE path IN (SELECT path FROM mount_points)",
                               -1, &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    paths.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return paths;
}

// A mount that hid the profile's own files while the backup was made and is
// gone by the rollback (a reboot, a vault locked again): what it hid was
// never in the backup, so the rollback leaves that path as it finds it, in
// the backup this host writes and in one a host of version-3 catalogues
// wrote. An older host reads the same backup, mount points aside.
TEST(ProfileMounts, WhatAMountHidDuringTheBackupSurvivesARollbackAfterTheUnmount) {
  struct Hidden {
    char const* place;
    bool folder;
    bool version3;
  };
  Hidden const cases[] = {{"images", true, false},       {"vault/notes", true, false}, {"settings.json", false, false},
                          {"vault/notes", true, true},   {"settings.json", false, true}};
  auto const run_case = [](Hidden const& c) {
    UpdateFixture f;
    auto const place = f.profile(c.place);
    if (c.folder) {
      for (int i = 0; i < 3; ++i) write_file(place + "/photo" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
    }
    auto const outside = f.scratch / "outside";
    if (c.folder) {
      write_file(outside + "/m0.txt", "mounted");
    } else {
      write_file(outside, "a file mounted over the entry");
    }
    testing::bind_mount(outside, place);
    auto trial = select_boot_runtime(f.runtime, "trial-launch");
    ASSERT_TRUE(trial) << trial.error().text();
    ASSERT_TRUE(trial->trial);
    auto const backup = f.storage("backups/" + read_trial_pointer(f.storage("trial.json"))->backup);
    EXPECT_EQ(recorded_mount_points(backup), std::vector<std::string>{c.place});
    EXPECT_EQ(testing::older_reader_failure(backup), "");
    if (c.version3) testing::rewrite_as_version3(backup);
    testing::unmount(place);
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    write_file(f.profile("workspace.json"), R"({"changed":"during the trial"})");

    ::testing::internal::CaptureStderr();
    auto next = select_boot_runtime(f.runtime, "next-launch");
    auto const reported = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_FALSE(next->trial);
    EXPECT_THAT(reported, HasSubstr("Mount point left alone: " + place));
    if (c.folder) {
      for (int i = 0; i < 3; ++i) {
        auto const photo = place + "/photo" + std::to_string(i) + ".jpg";
        EXPECT_TRUE(exists(photo) && read_file(photo) == "photo " + std::to_string(i)) << photo;
      }
    } else {
      EXPECT_TRUE(exists(place) && read_file(place) == R"({"theme":"dark"})") << place;
    }
    // Everything else is as the backup recorded it.
    EXPECT_TRUE(testing::profile_state(f.runtime.data_dir) == profile_before);
    EXPECT_FALSE(exists(f.storage("trial.json")));
    EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  };
  testing::run_with_private_mounts("size=64m", [&] {
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(c.place) + (c.version3 ? " version 3" : ""));
      run_case(c);
    }
  });
}

// A mount that comes and goes over a profile folder all the time (an
// automounter, a vault that locks when idle) while backups and rollbacks
// run: a folder is checked and used through one descriptor, so neither ever
// takes the mount for the folder or the folder for the mount.
TEST(ProfileMounts, AMountFlappingOverAFolderNeverCostsAFileNorIsWrittenInto) {
  constexpr int kRounds = 200;
  constexpr int kVaultFiles = 45;
  testing::run_with_private_mounts("size=64m", [] {
    UpdateFixture f;
    auto const vault = f.profile("vault");
    for (int i = 0; i < kVaultFiles; ++i) write_file(vault + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    auto const recorded = testing::tree_state(vault);
    auto const outside = f.scratch / "outside";
    for (int i = 0; i < 5; ++i) write_file(outside + "/m" + std::to_string(i) + ".txt", "mounted " + std::to_string(i));
    auto const mounted_before = testing::tree_state(outside);

    std::optional<testing::FlappingMount> flapping(std::in_place, outside, vault);
    int trials = 0;
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      testing::write_pending(f.runtime, "1.2.3");
      auto started = select_boot_runtime(f.runtime, "launch-" + std::to_string(round));
      ASSERT_TRUE(started) << started.error().text();
      if (!started->trial) continue;
      ++trials;
      write_file(f.profile("workspace.json"), R"({"changed":"during the trial"})");
      auto rolled_back = report_trial_failure(f.runtime, "launch-" + std::to_string(round));
      if (!rolled_back) {
        // The next start finishes what a failed rollback left.
        auto next = select_boot_runtime(f.runtime, "repair-" + std::to_string(round));
        ASSERT_TRUE(next) << rolled_back.error().text() << "; then " << next.error().text();
      }
      EXPECT_FALSE(exists(f.storage("trial.json")));
      EXPECT_TRUE(testing::tree_state(outside) == mounted_before) << "the rollback wrote into the mount";
    }
    flapping.reset();
    // The mount was met at least once: the rounds did race with it.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Mount point left alone: " + vault));
    EXPECT_GT(trials, 0);
    EXPECT_TRUE(testing::tree_state(outside) == mounted_before) << "a backup or rollback wrote into the mount";
    auto const after = testing::tree_state(vault);
    for (auto const& [path, content] : recorded) {
      auto const found = after.find(path);
      EXPECT_TRUE(found != after.end() && found->second == content) << "vault/" << path;
    }
    auto again = select_boot_runtime(f.runtime, "last-launch");
    ASSERT_TRUE(again) << again.error().text();
  });
}

TEST(ProfileMounts, ABackupWithAMountPointInsideIsRefusedUntouched) {
  testing::run_with_private_mounts("size=64m", [] {
    UpdateFixture f;
    auto trial = select_boot_runtime(f.runtime, "trial-launch");
    ASSERT_TRUE(trial) << trial.error().text();
    auto const backup = f.storage("backups/" + read_trial_pointer(f.storage("trial.json"))->backup);
    auto const inside = backup + "/vault/notes";
    testing::mount_tmpfs(inside, "size=1m");
    write_file(inside + "/mounted.txt", "not the backup's");
    auto const mounted_before = testing::tree_state(inside);
    write_file(f.profile("workspace.json"), "changed during the trial");

    auto refused = report_trial_failure(f.runtime, "trial-launch");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid update metadata: backup contains a mount point");
    EXPECT_EQ(testing::tree_state(inside), mounted_before);
    EXPECT_EQ(read_file(f.profile("workspace.json")), "changed during the trial");
    EXPECT_TRUE(exists(f.storage("trial.json")));
  });
}

}  // namespace
}  // namespace mb::updates
