// What a start that finished a rollback shows: the previous release (the
// baseline of the fixture) boots, the profile is as the backup recorded it,
// and the trial and its backup are gone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "backup_test_support.h"
#include "updates/boot_selection.h"

namespace mb::updates::testing {

inline void expect_rolled_back(UpdateFixture const& f, Result<BootSelection, UpdateError> const& selection,
                               std::map<std::string, std::string> const& profile_before) {
  ASSERT_TRUE(selection) << selection.error().text();
  EXPECT_FALSE(selection->trial);
  EXPECT_EQ(selection->version, kBaselineVersion);
  EXPECT_EQ(profile_state(f.runtime.data_dir), profile_before);
  EXPECT_FALSE(exists(f.storage("trial.json")));
  EXPECT_TRUE(std::filesystem::is_empty(f.storage("backups")));
}

}  // namespace mb::updates::testing
