// A disk that is full, out of file entries, read-only or failing at a step
// of the start or of a trial's confirmation, before any backup or rollback:
// the error says which folder's disk (or which file was being read), what
// it lacks or does, and what to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "backup_test_support.h"
#include "call_hooks.h"
#include "private_mounts.h"
#include "updates/backup/stopped_on_disk.h"
#include "updates/boot_selection.h"
#include "updates/runtime_descriptor.h"
#include "updates/trial.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::CallHook;
using testing::exists;
using testing::UpdateFixture;

constexpr char kFull[] = "is full: ";
constexpr char kNoEntries[] = "has no free file entries left (it still has space): ";
constexpr char kUnreliable[] = "reported a read or write error: ";
constexpr char kReadOnly[] = "is read-only: ";
constexpr char kStartFreeSpace[] = ". Free some space on that disk and reopen the app.";
constexpr char kStartRemoveEntries[] = ". Remove some files or folders on that disk and reopen the app.";
constexpr char kStartWritable[] = ". Make it writable and reopen the app.";
constexpr char kStartTryAgain[] = ". Reopen the app to try again, and check that disk if the error comes back.";

std::string start_text(int error, std::string const& holding, char const* disk, std::string const& where,
                       char const* action) {
  return UpdateError::io_errno(error).text() + ". The disk holding the " + holding + " " + disk + where + action;
}

// The first start: the update storage is not there yet.
void remove_update_storage(UpdateFixture const& f) { fs::remove_all(f.runtime.data_dir + "/code-updates"); }

TEST(StartDisk, AFullDiskAtTheFirstStartNamesTheFolderAndWhatToFree) {
  struct Case {
    char const* tmpfs;
    bool entries;  // else space
    char const* disk;
    char const* action;
  };
  Case const cases[] = {
      {"size=16m", false, kFull, kStartFreeSpace},
      {"size=32m,nr_inodes=400", true, kNoEntries, kStartRemoveEntries},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.tmpfs);
    testing::run_with_private_mounts(c.tmpfs, [&] {
      UpdateFixture f(false);
      remove_update_storage(f);
      // A tmpfs makes folders without space, where a disk with blocks
      // (ext4) refuses them: that refusal is the call's here.
      CallHook hook{Call::mkdir, f.runtime.data_dir};
      if (c.entries) {
        testing::use_up_file_entries(f.scratch.path());
      } else {
        testing::fill_disk(f.scratch.path(), 0);
        hook.fail_with = ENOSPC;
      }
      auto const started = [&] {
        testing::ArmedHook const armed(hook);
        return select_boot_runtime(f.runtime, "full-disk");
      }();
      ASSERT_TRUE(hook.fired);
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().kind(), UpdateError::Kind::Io);
      EXPECT_EQ(started.error().text(), start_text(ENOSPC, "profile folder", c.disk, f.runtime.data_dir, c.action));
    });
  }
}

TEST(StartDisk, AFailingOrReadOnlyDiskAtTheFirstStartNamesTheFolder) {
  struct Case {
    int error;
    char const* disk;
    char const* action;
  };
  Case const cases[] = {{EROFS, kReadOnly, kStartWritable}, {EIO, kUnreliable, kStartTryAgain}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error);
    UpdateFixture f(false);
    remove_update_storage(f);
    CallHook hook{Call::mkdir, f.runtime.data_dir};
    hook.fail_with = c.error;
    auto const started = [&] {
      testing::ArmedHook const armed(hook);
      return select_boot_runtime(f.runtime, "failing-disk");
    }();
    ASSERT_TRUE(hook.fired);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), start_text(c.error, "profile folder", c.disk, f.runtime.data_dir, c.action));
    // Nothing stays from it: the next start on a working disk goes on.
    auto const again = select_boot_runtime(f.runtime, "disk-again");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->version, testing::kBaselineVersion);
  }
}

// A read error while a release's files are hashed names the file.
TEST(StartDisk, AReadErrorHashingAReleaseNamesTheFile) {
  UpdateFixture f(false);
  auto const file = f.runtime.payload_root + "/frontend/index.html";
  CallHook hook{Call::read, file};
  hook.fail_with = EIO;
  auto const started = [&] {
    testing::ArmedHook const armed(hook);
    return select_boot_runtime(f.runtime, "failing-read");
  }();
  ASSERT_TRUE(hook.fired);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), start_text(EIO, "file", kUnreliable, file, kStartTryAgain));
}

// The runtime's descriptor, read before the update storage is touched.
TEST(StartDisk, AReadErrorOnTheRuntimeDescriptorNamesTheFile) {
  UpdateFixture f(false);
  auto const file = f.scratch.path() + "/native-runtime.json";
  testing::write_file(file, "{}");
  CallHook hook{Call::read, file};
  hook.fail_with = EIO;
  auto const read = [&] {
    testing::ArmedHook const armed(hook);
    return read_runtime_descriptor(file);
  }();
  ASSERT_TRUE(hook.fired);
  ASSERT_FALSE(read);
  EXPECT_EQ(explain_stopped_start(f.runtime.data_dir, read.error()).text(),
            start_text(EIO, "file", kUnreliable, file, kStartTryAgain));
}

constexpr char kNotConfirmed[] = "The update could not be confirmed because the disk holding the ";
constexpr char kRolledBackUnless[] = "; the update is rolled back unless a confirmation succeeds in time.";

// The confirmation of a trial: the answer to the engine says the same, and
// the trial stays for the watchdog or the next start.
TEST(StartDisk, AConfirmationStoppedByTheDiskNamesTheFolderOrTheFile) {
  testing::run_with_private_mounts("size=16m", [] {
    UpdateFixture f;
    ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
    auto const trial = read_trial_pointer(f.storage("trial.json"));
    ASSERT_TRUE(trial);

    // A read error hashing the release on trial.
    auto const file = f.storage("releases/" + trial->directory + "/frontend/index.html");
    CallHook hook{Call::read, file};
    hook.fail_with = EIO;
    auto const unread = [&] {
      testing::ArmedHook const armed(hook);
      return confirm_trial_ready(f.runtime, "trial-launch");
    }();
    ASSERT_TRUE(hook.fired);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().text(), UpdateError::io_errno(EIO).text() + ". " + kNotConfirmed + "file " +
                                         kUnreliable + file + ". Check that disk" + kRolledBackUnless);

    // The disk full when "active.json" is written.
    testing::fill_disk(f.scratch.path(), 0);
    auto const full = confirm_trial_ready(f.runtime, "trial-launch");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), UpdateError::io_errno(ENOSPC).text() + ". " + kNotConfirmed + "profile folder " +
                                       kFull + f.runtime.data_dir + ". Free some space on that disk" +
                                       kRolledBackUnless);
    EXPECT_FALSE(exists(f.storage("active.json")));
    EXPECT_TRUE(exists(f.storage("trial.json")));

    // With room again the engine's next confirmation keeps the update.
    fs::remove(f.scratch / "filler");
    EXPECT_TRUE(confirm_trial_ready(f.runtime, "trial-launch"));
    EXPECT_FALSE(exists(f.storage("trial.json")));
  });
}

}  // namespace
}  // namespace mb::updates
