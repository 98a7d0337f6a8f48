// A process killed in the middle of a backup or a restore loses nothing:
// the next boot selection repairs the storage and the profile ends up
// byte-identical to what it was before the trial.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "backup_test_support.h"
#include "updates/backup/backup_verify.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::UpdateFixture;

constexpr int kBulkFiles = 400;

// Enough copied (not packed) files that the work takes a while.
void write_bulk(std::string const& data_dir) {
  for (int i = 0; i < kBulkFiles; ++i) {
    testing::write_file(data_dir + "/vault/bulk/File " + std::to_string(i), std::string(70'000, char('a' + i % 26)));
  }
}

std::size_t count_in(std::string const& folder) {
  std::error_code ignored;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); it.increment(ignored)) ++count;
  return count;
}

// Runs `work` in a child process and kills it with SIGKILL as soon as
// `started` holds; true when the child was killed in the middle.
bool kill_midway(std::function<void()> const& work, std::function<bool()> const& started) {
  pid_t const child = fork();
  if (child == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  while (!started()) {
    if (waitpid(child, &status, WNOHANG) == child) return false;  // finished first
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string backup_in_progress(UpdateFixture const& f) {
  for (auto const& item : fs::directory_iterator(f.storage("backups"))) return item.path().string();
  return {};
}

TEST(BackupFault, KilledDuringBackupThenNextSelectionStartsCleanly) {
  UpdateFixture f;
  write_bulk(f.runtime.data_dir);
  auto const before = testing::profile_state(f.runtime.data_dir);
  bool const killed = kill_midway([&] { (void)select_boot_runtime(f.runtime, "killed-launch"); },
                                  [&] {
                                    auto const backup = backup_in_progress(f);
                                    return !backup.empty() && count_in(backup + "/vault/bulk") > 50;
                                  });
  ASSERT_TRUE(killed);
  EXPECT_TRUE(exists(f.storage("preparing-backup.json")));
  EXPECT_FALSE(exists(f.storage("trial.json")));

  auto selection = select_boot_runtime(f.runtime, "next-launch");
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_TRUE(selection->trial);  // the pending update was tried again
  EXPECT_EQ(testing::profile_state(f.runtime.data_dir), before);
  EXPECT_FALSE(exists(f.storage("preparing-backup.json")));
  auto trial = read_trial_pointer(f.storage("trial.json"));
  ASSERT_TRUE(trial);
  EXPECT_EQ(count_in(f.storage("backups")), 1u);  // the partial backup is gone
  EXPECT_TRUE(verify_profile_backup(f.storage("backups/" + trial->backup)));
}

TEST(BackupFault, KilledDuringRestoreThenNextSelectionRestoresEverything) {
  UpdateFixture f;
  write_bulk(f.runtime.data_dir);
  auto const before = testing::profile_state(f.runtime.data_dir);
  ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
  // What the trial did to the profile.
  fs::remove_all(f.profile("vault"));
  testing::write_file(f.profile("settings.json"), "trial settings");
  testing::write_file(f.profile("custom-pets/new.png"), "new");

  bool const killed = kill_midway([&] { (void)report_trial_failure(f.runtime, "trial-launch"); },
                                  [&] { return count_in(f.profile("vault/bulk")) > 50; });
  ASSERT_TRUE(killed);
  EXPECT_TRUE(exists(f.storage("trial.json")));
  EXPECT_NE(testing::profile_state(f.runtime.data_dir), before);  // part way

  auto selection = select_boot_runtime(f.runtime, "next-launch");
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_FALSE(selection->trial);
  EXPECT_EQ(selection->version, "1.0.0");
  EXPECT_EQ(testing::profile_state(f.runtime.data_dir), before);
  EXPECT_FALSE(exists(f.storage("trial.json")));
  EXPECT_FALSE(exists(f.storage("pending.json")));
  EXPECT_FALSE(exists(f.storage("active.json")));
  EXPECT_EQ(count_in(f.storage("backups")), 0u);
}

}  // namespace
}  // namespace mb::updates
