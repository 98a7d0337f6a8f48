// A mount that comes or goes on a profile folder while a rollback empties and
// restores it (an automounter, a vault that locks when idle): every file the
// backup recorded is put back, or the backup stays for the next start;
// nothing is written into the mount; the start boots the previous release.
// The exact moments are made by this program's own unlinkat and mkdirat
// (call_hooks.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "backup_test_support.h"
#include "call_hooks.h"
#include "private_mounts.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Call;
using testing::CallHook;
using testing::exists;
using testing::UpdateFixture;
using testing::write_file;

// Nested folders of folder entries: packed files (small, portable names)
// and copied ones, in vault/notes (sample profile), vault/deep/x and
// files/Upper.
void write_nested_folders(UpdateFixture const& f) {
  write_file(f.profile("vault/deep/x/n.json"), "deep note");
  write_file(f.profile("vault/deep/x/Copied Note.TXT"), "deep copied");
  write_file(f.profile("files/Upper/Report 1.PDF"), "report one");
  write_file(f.profile("files/Upper/lower.txt"), "under a non-portable folder");
  write_file(f.profile("files/plain.txt"), "beside it");
}

// Something holding files of its own, outside the profile, to bind-mount.
std::string make_outside(UpdateFixture const& f) {
  auto const outside = f.scratch / "outside";
  for (int i = 0; i < 3; ++i) write_file(outside + "/m" + std::to_string(i) + ".txt", "mounted " + std::to_string(i));
  return outside;
}

// The paths whose state differs between two profile pictures.
std::vector<std::string> differences(std::map<std::string, std::string> const& now,
                                     std::map<std::string, std::string> const& before) {
  std::vector<std::string> paths;
  for (auto const& [path, state] : before) {
    auto const found = now.find(path);
    if (found == now.end()) {
      paths.push_back("missing " + path);
    } else if (found->second != state) {
      paths.push_back("changed " + path);
    }
  }
  for (auto const& [path, state] : now) {
    if (!before.contains(path)) paths.push_back("extra " + path);
  }
  return paths;
}

void expect_previous_release(Result<BootSelection, UpdateError> const& selection) {
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_FALSE(selection->trial);
  EXPECT_EQ(selection->version, "1.0.0");
}

// The next start with `hook` armed: what it chose and what it said on
// standard error.
struct HookedStart {
  Result<BootSelection, UpdateError> selection;
  std::string reported;
};

HookedStart start_with(CallHook& hook, UpdateFixture const& f) {
  ::testing::internal::CaptureStderr();
  auto selection = [&] {
    testing::ArmedHook const armed(hook);
    return select_boot_runtime(f.runtime, "next-launch");
  }();
  return {std::move(selection), ::testing::internal::GetCapturedStderr()};
}

// An entry's own folder ("vault") as well as nested ones.
TEST(RollbackMounts, AMountOnAFolderAtItsRemovalCostsNoRecordedFile) {
  char const* const places[] = {"vault", "vault/notes", "files/Upper", "vault/deep/x"};
  auto const run_case = [](std::string const& relative) {
    UpdateFixture f;
    write_nested_folders(f);
    auto const place = f.profile(relative);
    auto const outside = make_outside(f);
    auto const mounted_before = testing::tree_state(outside);
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    auto trial = select_boot_runtime(f.runtime, "trial-launch");
    ASSERT_TRUE(trial) << trial.error().text();
    ASSERT_TRUE(trial->trial);
    // The trial changes the folder: the rollback has something to remove in it.
    write_file(place + "/made-in-trial.txt", "the trial's");
    write_file(f.profile("workspace.json"), R"({"changed":"during the trial"})");

    CallHook hook{Call::unlinkat, place, [&] { testing::bind_mount(outside, place); }};
    auto const [next, reported] = start_with(hook, f);
    ASSERT_TRUE(hook.fired) << "the rollback removed nothing in " << place;
    expect_previous_release(next);
    EXPECT_THAT(reported, HasSubstr("Mount point left alone: " + place));
    EXPECT_EQ(testing::tree_state(outside), mounted_before) << "the rollback wrote into the mount";

    // Below the mount, or in the backup kept for the next start: nothing
    // recorded is lost.
    testing::unmount(place);
    auto again = select_boot_runtime(f.runtime, "third-launch");
    expect_previous_release(again);
    EXPECT_THAT(differences(testing::profile_state(f.runtime.data_dir), profile_before), ::testing::IsEmpty());
    EXPECT_FALSE(exists(f.storage("trial.json")));
    EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  };
  testing::run_with_private_mounts("size=64m", [&] {
    for (auto const* place : places) {
      SCOPED_TRACE(place);
      run_case(place);
    }
  });
}

// The trial removed a folder and a mount covers it the moment the rollback
// makes it again: what the backup holds for it cannot be put back now, so
// the backup and the trial stay, the previous release boots, and the next
// start finishes the rollback.
TEST(RollbackMounts, AFolderCoveredAsTheRollbackMakesItKeepsTheBackup) {
  testing::run_with_private_mounts("size=64m", [] {
    UpdateFixture f;
    auto const place = f.profile("vault/notes");
    auto const outside = make_outside(f);
    auto const mounted_before = testing::tree_state(outside);
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    auto trial = select_boot_runtime(f.runtime, "trial-launch");
    ASSERT_TRUE(trial) << trial.error().text();
    ASSERT_TRUE(trial->trial);
    auto const backup = f.storage("backups/" + read_trial_pointer(f.storage("trial.json"))->backup);
    fs::remove_all(place);

    CallHook hook{Call::mkdirat, place, [&] { testing::bind_mount(outside, place); }, true};
    auto const [next, reported] = start_with(hook, f);
    ASSERT_TRUE(hook.fired) << "the rollback never made " << place;
    expect_previous_release(next);
    EXPECT_THAT(reported, HasSubstr("Mount point left alone: " + place));
    EXPECT_EQ(testing::tree_state(outside), mounted_before) << "the rollback wrote into the mount";
    EXPECT_TRUE(exists(f.storage("trial.json")));
    EXPECT_TRUE(exists(backup + "/snapshot.json"));

    testing::unmount(place);
    auto again = select_boot_runtime(f.runtime, "third-launch");
    expect_previous_release(again);
    EXPECT_THAT(differences(testing::profile_state(f.runtime.data_dir), profile_before), ::testing::IsEmpty());
    EXPECT_FALSE(exists(f.storage("trial.json")));
    EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  });
}

// Mounted while the rollback clears the entry, gone when it gets to the
// folder again: the folder is cleared and restored then, through one
// descriptor, and the start boots.
TEST(RollbackMounts, AMountGoneBetweenClearingAndRestoringStillRollsBack) {
  testing::run_with_private_mounts("size=64m", [] {
    UpdateFixture f;
    auto const place = f.profile("vault/notes");
    auto const outside = make_outside(f);
    auto const profile_before = testing::profile_state(f.runtime.data_dir);
    auto trial = select_boot_runtime(f.runtime, "trial-launch");
    ASSERT_TRUE(trial) << trial.error().text();
    ASSERT_TRUE(trial->trial);
    write_file(place + "/a.json", "changed by the trial");
    write_file(place + "/made-in-trial.txt", "the trial's");
    testing::bind_mount(outside, place);

    CallHook hook{Call::mkdirat, place, [&] { testing::unmount(place); }};
    auto const [next, reported] = start_with(hook, f);
    ASSERT_TRUE(hook.fired) << "the rollback never came back to " << place;
    expect_previous_release(next);
    EXPECT_THAT(reported, HasSubstr("Mount point left alone: " + place));
    EXPECT_THAT(differences(testing::profile_state(f.runtime.data_dir), profile_before), ::testing::IsEmpty());
    EXPECT_FALSE(exists(f.storage("trial.json")));
    EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  });
}

// A bind mount flapping over a nested folder through 200 updates and their
// rollbacks: every start boots, the mount never receives a file, and every
// file recorded in the folder is there at the end.
TEST(RollbackMounts, AMountFlappingOverANestedFolderNeverCostsAFile) {
  constexpr int kRounds = 200;
  testing::run_with_private_mounts("size=64m", [] {
    UpdateFixture f;
    auto const notes = f.profile("vault/notes");
    for (int i = 0; i < 30; ++i) write_file(notes + "/n" + std::to_string(i) + ".json", "note " + std::to_string(i));
    for (int i = 0; i < 5; ++i) write_file(notes + "/Copied " + std::to_string(i) + ".MD", "copied " + std::to_string(i));
    auto const recorded = testing::tree_state(notes);
    auto const outside = make_outside(f);
    auto const mounted_before = testing::tree_state(outside);

    std::optional<testing::FlappingMount> flapping(std::in_place, outside, notes);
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
      auto next = select_boot_runtime(f.runtime, "rollback-" + std::to_string(round));
      expect_previous_release(next);
      EXPECT_TRUE(testing::tree_state(outside) == mounted_before) << "the rollback wrote into the mount";
    }
    flapping.reset();
    auto const reported = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(reported, HasSubstr("Mount point left alone: " + notes)) << "the rounds never met the mount";
    EXPECT_GT(trials, 0);
    // A backup kept by the last round is put back by the next start.
    auto last = select_boot_runtime(f.runtime, "last-launch");
    expect_previous_release(last);
    EXPECT_FALSE(exists(f.storage("trial.json")));
    auto const after = testing::tree_state(notes);
    for (auto const& [path, content] : recorded) {
      auto const found = after.find(path);
      EXPECT_TRUE(found != after.end() && found->second == content) << "vault/notes/" << path;
    }
    EXPECT_TRUE(testing::tree_state(outside) == mounted_before) << "a backup or rollback wrote into the mount";
  });
}

}  // namespace
}  // namespace mb::updates
