// What a rollback stopped by its disk tells the user: the room it asks for
// in a readable unit, and only a disk's failures explained.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "backup_test_support.h"
#include "updates/backup/stopped_on_disk.h"
#include "updates/boot_selection.h"
#include "updates/storage.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::UpdateFixture;

TEST(RestoreRoom, SizesAreRoundedUpToAReadableUnit) {
  struct Case {
    std::uint64_t bytes;
    char const* text;
  };
  // Units are steps of 1000 and the last digit shown is rounded up, so 1001 bytes already read 2
  // KB. A size that would round to 1000 of a unit moves to the next one: 999'001 bytes are 1.0 MB.
  // From MB on there is one decimal below ten (2'400'001 bytes are 2.5 MB) and none from ten up.
  // TB has no unit above it and just grows.
  Case const cases[] = {
      {1, "1 KB"},
      {1000, "1 KB"},
      {1001, "2 KB"},
      {335'872, "336 KB"},
      {999'000, "999 KB"},
      {999'001, "1.0 MB"},
      {2'400'000, "2.4 MB"},
      {2'400'001, "2.5 MB"},
      {9'900'001, "10 MB"},
      {12'300'000, "13 MB"},
      {999'000'001, "1.0 GB"},
      {5'000'000'000, "5.0 GB"},
      {1'500'000'000'000, "1.5 TB"},
      {2'000'000'000'000'000, "2000 TB"},
  };
  for (auto const& c : cases) EXPECT_EQ(readable_size(c.bytes), c.text) << c.bytes;
}

TEST(RestoreRoom, OnlyTheDisksFailuresAreExplained) {
  UpdateFixture f;
  // This start has to leave a trial.json, since the pointer read from it names the backup that is
  // removed further down.
  ASSERT_TRUE(select_boot_runtime(f.runtime, "trial-launch"));
  auto const trial = read_trial_pointer(f.storage("trial.json"));
  ASSERT_TRUE(trial);
  auto const full = UpdateError::io_errno(ENOSPC);
  auto const explained = explain_stopped_rollback(f.runtime, *trial, full);
  // Only the text grows: kind and errno stay those of the error passed in.
  EXPECT_EQ(explained.kind(), UpdateError::Kind::Io);
  EXPECT_EQ(explained.os_error(), full.os_error());
  EXPECT_THAT(explained.text(), StartsWith(full.text() + ". The previous version could not be restored because the "
                                                         "disk holding the profile folder is full: " +
                                           f.runtime.data_dir + ". Free about "));
  EXPECT_THAT(explained.text(), HasSubstr(" KB on that disk and reopen the app"));

  // The text after "folder " is left open here, because only a full disk is described as full.
  for (int const code : {EIO, EROFS}) {
    EXPECT_THAT(explain_stopped_rollback(f.runtime, *trial, UpdateError::io_errno(code)).text(),
                HasSubstr(". The previous version could not be restored because the disk holding the profile "
                          "folder "));
  }
  // These come back equal to what went in, from the rollback's explanation and the backup's alike.
  for (auto const& other : {UpdateError::io_errno(EACCES), UpdateError::io_errno(ENOENT),
                            UpdateError::invalid_metadata("profile restore copy mismatch")}) {
    EXPECT_EQ(explain_stopped_rollback(f.runtime, *trial, other), other) << other.text();
    EXPECT_EQ(explain_stopped_backup(f.runtime, other), other) << other.text();
  }

  // Without a backup to measure, what happened and where is still said.
  fs::remove_all(f.storage(std::string(kBackupsDir) + "/" + trial->backup));
  EXPECT_THAT(explain_stopped_rollback(f.runtime, *trial, full).text(),
              HasSubstr(f.runtime.data_dir + ". Free some space on that disk and reopen the app"));

  // A trial that is over failed while deleting its backup: nothing waits to
  // be restored.
  fs::remove(f.storage("trial.json"));
  // The backup was already gone in the step before and the error was still explained, so the
  // missing trial.json makes the difference here.
  EXPECT_EQ(explain_stopped_rollback(f.runtime, *trial, full), full);
}

}  // namespace
}  // namespace mb::updates
