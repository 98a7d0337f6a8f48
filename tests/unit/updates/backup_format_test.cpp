// A backup stays readable by hosts of other builds: a user who goes back to
// an earlier build with a trial pending gets the backup verified and rolled
// back there, and a backup an earlier host wrote rolls back here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "backup_format_support.h"
#include "backup_test_support.h"
#include "updates/backup/backup_create.h"
#include "updates/backup/backup_verify.h"
#include "updates/boot_selection.h"
#include "updates/metadata_files.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::ScratchDir;

struct Identity {
  sqlite3_int64 application_id = 0;
  sqlite3_int64 user_version = 0;
  std::map<std::string, std::string> tables;  // name -> CREATE text
};

// Opens read-only, so looking at the catalogue cannot change the bytes whose hash the snapshot
// holds.
Identity identity_of(std::string const& catalogue) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Identity identity;
  // Finalizes its statement before returning, so the sqlite3_close at the end finds none open.
  auto const each_row = [&](char const* sql, std::function<void(sqlite3_stmt*)> const& row) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
  };
  each_row("PRAGMA application_id", [&](sqlite3_stmt* s) { identity.application_id = sqlite3_column_int64(s, 0); });
  each_row("PRAGMA user_version", [&](sqlite3_stmt* s) { identity.user_version = sqlite3_column_int64(s, 0); });
  each_row("SELECT name,sql FROM sqlite_master", [&](sqlite3_stmt* s) {
    identity.tables[reinterpret_cast<char const*>(sqlite3_column_text(s, 0))] =
        reinterpret_cast<char const*>(sqlite3_column_text(s, 1));
  });
  sqlite3_close(db);
  return identity;
}

TEST(BackupFormat, CatalogueAndSnapshotAreWhatOlderHostsRead) {
  ScratchDir dir;
  testing::write_sample_profile(dir / "data");
  auto const backup = dir / "backup";
  auto made = create_profile_backup(dir / "data", backup);
  ASSERT_TRUE(made) << made.error().text();

  auto const identity = identity_of(backup + "/inventory.sqlite");
  EXPECT_EQ(identity.application_id, 1347895883);
  EXPECT_EQ(identity.user_version, 2);
  ASSERT_TRUE(identity.tables.contains("inventory"));
  // Compares the CREATE text character by character, so even a change of spacing in the schema
  // fails here.
  EXPECT_EQ(identity.tables.at("inventory"), testing::kInventorySchema);
  // Pins the end of the file: version is the last member of the last object, followed by one
  // newline.
  EXPECT_TRUE(read_file(backup + "/snapshot.json").ends_with("    \"version\": 2\n  }\n}\n"))
      << read_file(backup + "/snapshot.json");
  // An empty result means that every check passed; otherwise the text says which one failed.
  EXPECT_EQ(testing::older_reader_failure(backup), "");
}

// Each form a host of an earlier build left behind, with a trial pending
// when the user moved to this build.
TEST(BackupFormat, ABackupOfEachEarlierFormVerifiesAndRollsBack) {
  // The rewrite runs on the backup that the trial launch has just made, and version is what the
  // snapshot must state afterwards.
  struct Case {
    char const* form;
    std::function<void(std::string const&)> rewrite;
    std::uint32_t version;
  };
  Case const cases[] = {
      {"written by this host", [](auto const&) {}, 2},
      {"version 3, mount points in the inventory", testing::rewrite_as_version3, 3},
      {"version 2 without mount points", testing::rewrite_without_mount_table, 2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.form);
    testing::UpdateFixture f;
    // Taken before the trial starts, as the picture the rollback has to reproduce.
    auto const before = testing::profile_state(f.runtime.data_dir);
    auto trial = select_boot_runtime(f.runtime, "trial-launch");
    ASSERT_TRUE(trial) << trial.error().text();
    ASSERT_TRUE(trial->trial);
    auto const backup = f.storage("backups/" + read_trial_pointer(f.storage("trial.json"))->backup);
    c.rewrite(backup);
    // Verifying first separates the two failures: a form that is not accepted stops here, before
    // any rollback is tried.
    auto verified = verify_profile_backup(backup);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(verified->catalog->version, c.version);

    // Three kinds of change that a rollback must undo: a changed root file, a deleted folder that
    // held both a packed and a copied file, and a new file under custom-pets, which the sample
    // profile does not have.
    testing::write_file(f.profile("workspace.json"), R"({"changed":"during the trial"})");
    fs::remove_all(f.profile("vault/notes"));
    testing::write_file(f.profile("custom-pets/cat.png"), "made during the trial");
    // The trial was never reported as good, so this second selection rolls it back and starts
    // 1.0.0 instead of going on with the trial.
    auto next = select_boot_runtime(f.runtime, "next-launch");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_FALSE(next->trial);
    EXPECT_EQ(next->version, "1.0.0");
    // Compared inside EXPECT_TRUE, so a failure does not print two maps full of file contents.
    EXPECT_TRUE(testing::profile_state(f.runtime.data_dir) == before);
    EXPECT_FALSE(exists(f.storage("trial.json")));
    // A rollback that succeeds also removes the backup it used.
    EXPECT_TRUE(fs::is_empty(f.storage("backups")));
  }
}

}  // namespace
}  // namespace mb::updates
