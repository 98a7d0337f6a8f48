// Checking a backup before it may overwrite the profile.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "backup_format_support.h"
#include "backup_test_support.h"
#include "core/sha256.h"
#include "updates/backup/backup_create.h"
#include "updates/backup/backup_verify.h"
#include "updates/backup/snapshot.h"

namespace mb::updates {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Throws on a bad snapshot because ASSERT cannot be used in a function that returns a value.
ProfileSnapshot read_snapshot(std::string const& backup) {
  auto parsed = parse_profile_snapshot(read_file(backup + "/snapshot.json"));
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return *parsed;
}

// Replaces the snapshot alone; the catalogue and the files stay as they were, which is how the
// cases below make them disagree.
void write_snapshot(std::string const& backup, ProfileSnapshot const& snapshot) {
  write_file(backup + "/snapshot.json", profile_snapshot_pretty(snapshot) + "\n");
}

// Runs SQL on the sealed catalogue, then records its new identity.
void alter_catalogue(std::string const& backup, char const* sql, std::uint32_t version = 2) {
  auto const path = backup + "/inventory.sqlite";
  sqlite3* db = nullptr;
  // A failed ASSERT leaves just this helper, and the calling test carries on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  auto snapshot = read_snapshot(backup);
  auto const bytes = read_file(path);
  // Keeps the old row count, unlike testing::rewrite_catalogue, so SQL that adds or removes rows
  // needs the count set by the caller.
  snapshot.catalog = Catalog{mb::sha256_hex(bytes), bytes.size(), snapshot.catalog->records, version};
  write_snapshot(backup, snapshot);
}

// Each message belongs to the first check that fails, so the table also pins the order of the
// checks. Damage to the catalogue renews its recorded identity, or else the hash comparison would
// hide the check that is meant.
TEST(VerifyProfileBackup, ReportsEachKindOfDamage) {
  struct Case {
    char const* name;
    std::function<void(std::string const&)> damage;
    char const* message;
  };
  // Sizes sit right at a limit where one exists: 67,108,865 is 64 MiB plus one byte. The changed
  // large.bin keeps its length of 65,537, so its hash alone gives it away.
  Case const cases[] = {
      {"copied file changed", [](auto const& b) { write_file(b + "/vault/large.bin", std::string(65'537, 'M')); },
       "invalid update metadata: backup file is incomplete or changed"},
      {"copied file deleted", [](auto const& b) { fs::remove(b + "/vault/large.bin"); },
       "invalid update metadata: missing backup file or directory"},
      {"stray file at the top", [](auto const& b) { write_file(b + "/stray", "x"); },
       "invalid update metadata: unowned path in backup inventory"},
      {"left-over write-ahead log", [](auto const& b) { write_file(b + "/inventory.sqlite-wal", ""); },
       "invalid update metadata: unowned path in backup inventory"},
      {"stray file inside a folder entry", [](auto const& b) { write_file(b + "/vault/stray", "x"); },
       "invalid update metadata: extra file or directory in backup"},
      // The walk meets the file before the packed rows are checked.
      {"packed file also on disk", [](auto const& b) { write_file(b + "/vault/notes/a.json", "note a"); },
       "invalid update metadata: backup file is incomplete or changed"},
      {"link in the backup", [](auto const& b) { fs::create_symlink(b + "/settings.json", b + "/vault/l"); },
       "invalid update metadata: backup contains a symlink or special file"},
      {"catalogue byte changed",
       [](auto const& b) {
         auto bytes = read_file(b + "/inventory.sqlite");
         // Flips one bit and keeps the size, so the hash has to notice it. Byte 100 is the first
         // one after SQLite's file header.
         bytes[100] = static_cast<char>(bytes[100] ^ 1);
         write_file(b + "/inventory.sqlite", bytes);
       },
       "invalid update metadata: backup inventory is incomplete or changed"},
      {"snapshot is a link",
       [](auto const& b) {
         // The link leads to the genuine snapshot, so the content is valid and it is the link
         // itself that is refused.
         fs::rename(b + "/snapshot.json", b + "/../elsewhere.json");
         fs::create_symlink(b + "/../elsewhere.json", b + "/snapshot.json");
       },
       "invalid update metadata: invalid pointer file"},
      {"snapshot over 64 MiB", [](auto const& b) { fs::resize_file(b + "/snapshot.json", 67'108'865); },
       "invalid update metadata: invalid pointer file"},
      {"absent entry present",
       [](auto const& b) { write_file(b + "/cloud-storage/links.json", "x"); },
       "invalid update metadata: backup contains an entry recorded as absent"},
      {"24 entries with a catalogue",
       [](auto const& b) {
         // Erasing one entry leaves 24, the number that goes with the older format, while the
         // catalogue is still named.
         auto s = read_snapshot(b);
         s.entries.erase("local-history");
         write_snapshot(b, s);
       },
       "invalid update metadata: incomplete profile backup snapshot"},
      {"25 entries without a catalogue",
       [](auto const& b) {
         // The reverse mix: the full 25 entries, but no catalogue to go with them.
         auto s = read_snapshot(b);
         s.catalog.reset();
         write_snapshot(b, s);
       },
       "invalid update metadata: incomplete profile backup snapshot"},
      {"older folder form beside a catalogue",
       [](auto const& b) {
         auto s = read_snapshot(b);
         // An empty older-form folder matches the empty images folder on disk, so the mixture of
         // forms is the one thing wrong.
         s.entries["images"] = DirectorySnapshot{};
         write_snapshot(b, s);
       },
       "invalid update metadata: mixed backup formats"},
      {"root file record differs",
       [](auto const& b) {
         auto s = read_snapshot(b);
         // File and catalogue still agree with each other; the snapshot's size is now one too
         // high.
         std::get<FileSnapshot>(*s.entries["settings.json"]).bytes += 1;
         write_snapshot(b, s);
       },
       "invalid update metadata: backup root file record mismatch"},
      {"packed data altered",
       [](auto const& b) { alter_catalogue(b, "UPDATE inventory SET data=x'00' WHERE path='vault/notes/a.json'"); },
       "invalid update metadata: packed backup file is incomplete or changed"},
      {"duplicate path",
       [](auto const& b) {
         // The rebuilt table has no primary key, which is what lets one path appear twice.
         alter_catalogue(b, "CREATE TABLE t AS SELECT * FROM inventory; DROP TABLE inventory;"
                            "CREATE TABLE inventory(path,kind,bytes,hash,data);"
                            "INSERT INTO inventory SELECT * FROM t; INSERT INTO inventory SELECT * FROM t LIMIT 1;"
                            "DROP TABLE t;");
         auto s = read_snapshot(b);
         // alter_catalogue kept the old count, so it is raised here for the extra row. The numbers
         // then agree and the duplicate is what gets reported.
         s.catalog->records += 1;
         write_snapshot(b, s);
       },
       "invalid update metadata: duplicate backup inventory path"},
      {"version 1 catalogue with packed rows",
       [](auto const& b) { alter_catalogue(b, "PRAGMA user_version=1; DROP TABLE mount_points", 1); },
       "invalid update metadata: missing backup file or directory"},
      {"mount point row in a version 2 catalogue",
       [](auto const& b) {
         // The version 2 table's CHECK forbids the kind 'mount', so it has to be switched off for
         // the insert. Nothing on disk or among the packed rows matches the new row, so it counts
         // as missing.
         testing::rewrite_catalogue(
             b, "PRAGMA ignore_check_constraints=ON; INSERT INTO inventory VALUES('vault/m','mount','0','',NULL)", 2);
       },
       "invalid update metadata: missing backup file or directory"},
      {"version 3 mount point row where the backup holds a folder",
       [](auto const& b) {
         testing::rewrite_as_version3(b);
         // vault/empty is a real folder in the backup, so the walk meets it and finds a row that
         // is not of kind 'directory'.
         testing::rewrite_catalogue(b, "UPDATE inventory SET kind='mount' WHERE path='vault/empty'", 3);
       },
       "invalid update metadata: invalid backup directory record"},
      {"version 3 mount point row outside the entries",
       [](auto const& b) {
         testing::rewrite_as_version3(b);
         // The row is well formed and allowed by the version 3 table, but its path lies below none
         // of the snapshot's entries.
         testing::rewrite_catalogue(b, "INSERT INTO inventory VALUES('elsewhere','mount','0','',NULL)", 3);
       },
       "invalid update metadata: unowned or unsafe mount point path"},
      {"mount point outside the entries",
       [](auto const& b) { testing::rewrite_catalogue(b, "INSERT INTO mount_points VALUES('elsewhere')", 2); },
       "invalid update metadata: unowned or unsafe mount point path"},
      {"mount point at an entry the backup holds",
       [](auto const& b) { testing::rewrite_catalogue(b, "INSERT INTO mount_points VALUES('settings.json')", 2); },
       "invalid update metadata: unowned or unsafe mount point path"},
      {"mount point path climbing out",
       [](auto const& b) { testing::rewrite_catalogue(b, "INSERT INTO mount_points VALUES('vault/../x')", 2); },
       "invalid update metadata: unowned or unsafe mount point path"},
      {"mount point where the backup holds a folder",
       [](auto const& b) { testing::rewrite_catalogue(b, "INSERT INTO mount_points VALUES('vault/empty')", 2); },
       "invalid update metadata: mount point also listed in backup inventory"},
      {"mount point at a packed file",
       [](auto const& b) {
         // A packed file is not on disk, so this clash can be seen in the inventory alone.
         testing::rewrite_catalogue(b, "INSERT INTO mount_points VALUES('vault/notes/a.json')", 2);
       },
       "invalid update metadata: mount point also listed in backup inventory"},
      {"mount point table of another shape",
       [](auto const& b) {
         // The name is right but there is a second column, so the table's shape is checked and not
         // just its presence.
         testing::rewrite_catalogue(b, "DROP TABLE mount_points; CREATE TABLE mount_points(path TEXT PRIMARY KEY,"
                                       "since TEXT) WITHOUT ROWID",
                                    2);
       },
       "invalid update metadata: unsupported backup inventory"},
      {"a view in the mount point table's place",
       [](auto const& b) {
         // SQLite ignores case in names, so a query on mount_points would read this view. It has
         // to be refused although its name is spelled differently.
         testing::rewrite_catalogue(b, "DROP TABLE mount_points; CREATE VIEW Mount_Points AS SELECT 'x' AS path", 2);
       },
       "invalid update metadata: unsupported backup inventory"},
      {"mount point table in a version 3 catalogue",
       [](auto const& b) {
         // Version 3 keeps mount points as inventory rows, so a separate table beside them is
         // refused even when it is empty.
         testing::rewrite_as_version3(b);
         testing::rewrite_catalogue(b, "CREATE TABLE mount_points(path TEXT PRIMARY KEY) WITHOUT ROWID", 3);
       },
       "invalid update metadata: unsupported backup inventory"},
      {"mount point table in a version 1 catalogue",
       [](auto const& b) { testing::rewrite_catalogue(b, "PRAGMA user_version=1", 1); },
       "invalid update metadata: unsupported backup inventory"},
      {"foreign application id", [](auto const& b) { alter_catalogue(b, "PRAGMA application_id=7"); },
       "invalid update metadata: unsupported backup inventory"},
  };
  for (auto const& c : cases) {
    // A fresh profile and backup for each case, so damage does not pile up.
    ScratchDir dir;
    testing::write_sample_profile(dir / "data");
    auto const backup = dir / "backup";
    ASSERT_TRUE(create_profile_backup(dir / "data", backup)) << c.name;
    // Shows that the backup was good before, so the failure below comes from the damage alone.
    ASSERT_TRUE(verify_profile_backup(backup)) << c.name;
    c.damage(backup);
    auto verified = verify_profile_backup(backup);
    // error() is read next, so an unexpected success has to stop here. That ends the whole loop,
    // and later cases do not run.
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().text(), c.message) << c.name;
  }
}

// A snapshot that is not there is an Io error, unlike one that is a link or too large, which
// counts as invalid metadata. It also shows that an empty profile can be backed up.
TEST(VerifyProfileBackup, MissingSnapshotIsAnIoError) {
  ScratchDir dir;
  fs::create_directories(dir / "data");
  ASSERT_TRUE(create_profile_backup(dir / "data", dir / "backup"));
  fs::remove(dir / "backup/snapshot.json");
  auto verified = verify_profile_backup(dir / "backup");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), UpdateError::Kind::Io);
}

// A backup of the older format: the snapshot lists folder trees itself.
std::string write_older_backup(ScratchDir const& dir) {
  auto const backup = dir / "older";
  ProfileSnapshot snapshot;
  for (auto const name : {"workspace.json", "settings.json", "app-lock.json", "subagents.json",
                          "project-work.sqlite", "project-work.sqlite-wal", "project-work.sqlite-shm",
                          "usage-ledger.sqlite", "usage-ledger.sqlite-wal", "usage-ledger.sqlite-shm",
                          "chat-search.sqlite", "chat-search.sqlite-wal", "chat-search.sqlite-shm", "tool-results",
                          "command-jobs", "files", "images", "saved-changes", "removed-projects", "Local State",
                          "cloud-storage/links.json", "custom-pets"}) {
    // Starts 22 names as absent. settings.json is replaced below, and vault and
    // cloud-storage/connections.enc are added, which makes 24 entries without a catalogue.
    snapshot.entries[name] = std::nullopt;
  }
  write_file(backup + "/settings.json", "{}");
  snapshot.entries["settings.json"] = FileSnapshot{mb::sha256_hex("{}"), 2};
  write_file(backup + "/vault/n/a.json", "a");
  // Lists the files with hash and size first and then the folders, with paths relative to vault.
  // The folder n needs its own mention beside n/a.json.
  snapshot.entries["vault"] = DirectorySnapshot{{{"n/a.json", {mb::sha256_hex("a"), 1}}}, {"n"}};
  write_file(backup + "/cloud-storage/connections.enc", "c");
  snapshot.entries["cloud-storage/connections.enc"] = FileSnapshot{mb::sha256_hex("c"), 1};
  write_snapshot(backup, snapshot);
  return backup;
}

// The cloud-storage folder is not an entry itself, just the parent of one, and must not be taken
// for a stray. Each stray file is removed again before the next is written, so one backup serves
// all the steps.
TEST(VerifyProfileBackup, AcceptsTheOlderFormatWithItsCloudStorageFolder) {
  ScratchDir dir;
  auto const backup = write_older_backup(dir);
  auto verified = verify_profile_backup(backup);
  ASSERT_TRUE(verified) << verified.error().text();
  // No catalogue is what marks the older format in the result.
  EXPECT_FALSE(verified->catalog);

  // Inside a listed folder the message speaks of that folder's inventory; the stray at the top
  // further down gets the message for the whole backup.
  write_file(backup + "/vault/n/b.json", "b");
  auto extra = verify_profile_backup(backup);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text(), "invalid update metadata: backup directory inventory mismatch");
  fs::remove(backup + "/vault/n/b.json");
  write_file(backup + "/stray", "s");
  auto stray = verify_profile_backup(backup);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().text(), "invalid update metadata: backup inventory mismatch");
  fs::remove(backup + "/stray");
  // A name no relative path may hold is refused as such, not as a mismatch.
  for (auto const* name : {"/vault/n/a\\b", "/vault/n/\xff"}) {
    write_file(backup + name, "x");
    auto unsafe = verify_profile_backup(backup);
    ASSERT_FALSE(unsafe) << name;
    EXPECT_EQ(unsafe.error().text(), "invalid update metadata: invalid backup path") << name;
    fs::remove(backup + name);
  }
}

// Calls the row check directly, without a database or files, so rows can be tried that a sealed
// catalogue would not hold.
TEST(CheckPackedRow, RequiresAnOwnedPortablePathAndMatchingData) {
  ProfileSnapshot snapshot;
  snapshot.entries["vault"] = IndexedDirectorySnapshot{};
  // A file entry owns nothing below itself, which is why settings.json/a is refused in the table.
  snapshot.entries["settings.json"] = FileSnapshot{};
  auto const hash = mb::sha256_hex("abc");
  struct Case {
    std::string_view path;
    std::string_view bytes;
    std::optional<std::string> data;
    char const* message;  // empty: accepted
  };
  // The size is read as a number, so "+3" passes for three bytes, but "03x" fails on its last
  // character. "abd" has the right length and fails on the hash, while "4" has the right hash and
  // fails on the length.
  Case const cases[] = {
      {"vault/a.txt", "3", "abc", ""},
      {"vault/a.txt", "+3", "abc", ""},
      {"vault/A.txt", "3", "abc", "unowned or unsafe packed backup path"},
      {"settings.json/a", "3", "abc", "unowned or unsafe packed backup path"},
      {"images/a.txt", "3", "abc", "unowned or unsafe packed backup path"},
      {"vault/a.txt", "3", std::nullopt, "invalid or oversized packed backup data"},
      {"vault/a.txt", "4", "abc", "packed backup file is incomplete or changed"},
      {"vault/a.txt", "3", "abd", "packed backup file is incomplete or changed"},
      {"vault/a.txt", "03x", "abc", "packed backup file is incomplete or changed"},
  };
  for (auto const& c : cases) {
    auto checked = check_packed_row(c.path, c.bytes, hash, c.data, snapshot);
    if (*c.message == '\0') {
      EXPECT_TRUE(checked) << c.path << " " << c.bytes;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().text(), "invalid update metadata: " + std::string(c.message)) << c.path;
    }
  }
}

}  // namespace
}  // namespace mb::updates
