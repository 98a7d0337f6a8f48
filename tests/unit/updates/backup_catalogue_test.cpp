// The SQLite catalogue of a backup: one transaction, sealing, identity, strict reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "core/sha256.h"
#include "update_test_support.h"
#include "updates/backup/backup_catalogue.h"

namespace mb::updates {
namespace {

using testing::ScratchDir;
using testing::exists;

constexpr char kHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

// SQLite can keep a journal, a write-ahead log and its index beside the database. A sealed
// catalogue must be whole in its one file, since content left in a log would be lost when only the
// main file is carried along.
void expect_single_file(ScratchDir const& dir) {
  EXPECT_TRUE(exists(dir / "inventory.sqlite"));
  for (char const* companion : {"inventory.sqlite-journal", "inventory.sqlite-wal", "inventory.sqlite-shm"}) {
    EXPECT_FALSE(exists(dir / companion)) << companion;
  }
}

// One transaction for the whole backup: far more rows and packed bytes than
// the 2 MiB page cache holds, inserted out of key order, all come back.
TEST(BackupCatalogue, SealsACatalogueLargerThanItsPageCacheWhole) {
  ScratchDir dir;
  auto writer = open_catalogue_writer(dir.path());
  ASSERT_TRUE(writer) << writer.error().text();
  constexpr int kFolders = 3200;
  constexpr int kPacked = 80;  // 80 x 64 KiB = 5 MiB
  std::map<std::string, std::string> packed;
  for (int i = kFolders - 1; i >= 0; --i) {
    ASSERT_TRUE(insert_catalogue_row(*writer, "vault/d" + std::to_string(i), CatalogueKind::directory, 0, "",
                                     std::nullopt, false));
    // Every 40th folder (3200 / 80) also gets a packed file, so i = 3160, 3120 and so on down to 0
    // give 80 of them.
    if (i % (kFolders / kPacked) == 0) {
      auto const path = "vault/d" + std::to_string(i) + "/p.bin";
      // The largest size that may be packed; the next test shows one byte more being refused.
      std::string data(65'536, '\0');
      // Shifting the pattern by i makes neighbouring files differ, so swapped rows would show. It
      // also contains zero bytes, so data cut at the first zero would not match.
      for (std::size_t at = 0; at < data.size(); ++at) data[at] = static_cast<char>((at * 7 + i) & 0xff);
      ASSERT_TRUE(insert_catalogue_row(*writer, path, CatalogueKind::inline_file, data.size(), sha256_hex(data), data,
                                       false));
      packed.emplace(path, std::move(data));
    }
  }
  ASSERT_EQ(packed.size(), std::size_t{kPacked});

  auto records = seal_catalogue(std::move(*writer));
  ASSERT_TRUE(records) << records.error().text();
  // Folders and packed files both count as records: 3200 + 80 = 3280.
  EXPECT_EQ(*records, kFolders + kPacked);
  expect_single_file(dir);

  auto reader = open_catalogue_read_only(dir / "inventory.sqlite", CatalogueReadPurpose::verify);
  ASSERT_TRUE(reader) << reader.error().text();
  std::map<std::string, std::string> read_back;
  ASSERT_TRUE(reader->for_each_packed_row([&](CatalogueReader::PackedRow const& row) -> Result<void, UpdateError> {
    EXPECT_EQ(row.hash, sha256_hex(row.data.value_or(""))) << row.path;
    // A row without data turns into an empty string, which cannot equal the 65,536 bytes stored
    // for that path, so the comparison after the walk catches it.
    read_back.emplace(row.path, row.data.value_or(""));
    return {};
  }));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(read_back == packed);
  // The first star opens the result of the query, the second the optional row, so a failed read
  // and an unknown path stay apart.
  EXPECT_EQ(**reader->kind_of("vault/d0"), "directory");
  EXPECT_EQ(**reader->kind_of("vault/d3199"), "directory");
}

TEST(BackupCatalogue, IgnoredParentRowIsNotCountedAndSealLeavesOneFile) {
  ScratchDir dir;
  auto writer = open_catalogue_writer(dir.path());
  ASSERT_TRUE(writer) << writer.error().text();
  // The last argument says whether a path that is already there may be passed over. With true the
  // second insert succeeds and adds nothing; with false it is an error.
  ASSERT_TRUE(insert_catalogue_row(*writer, "cloud-storage", CatalogueKind::directory, 0, "", std::nullopt, true));
  ASSERT_TRUE(insert_catalogue_row(*writer, "cloud-storage", CatalogueKind::directory, 0, "", std::nullopt, true));
  auto duplicate = insert_catalogue_row(*writer, "cloud-storage", CatalogueKind::directory, 0, "", std::nullopt, false);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().text().starts_with("invalid update metadata: backup inventory: ")) << duplicate.error().text();
  auto oversized = insert_catalogue_row(*writer, "vault/big", CatalogueKind::inline_file, 65'537, kHash,
                                        std::string(65'537, 'x'), false);
  ASSERT_FALSE(oversized);  // the table's check constraint
  // The two refused inserts leave the transaction usable: this row still goes in and the seal
  // still succeeds.
  ASSERT_TRUE(insert_catalogue_row(*writer, "vault/a", CatalogueKind::file, 12, kHash, std::nullopt, false));

  auto records = seal_catalogue(std::move(*writer));
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_EQ(*records, 2);  // the ignored second "cloud-storage" is no row
  expect_single_file(dir);

  auto reader = open_catalogue_read_only(dir / "inventory.sqlite", CatalogueReadPurpose::verify);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(*reader->application_id(), 1347895883);
  EXPECT_EQ(*reader->user_version(), 2);
  EXPECT_EQ(*reader->row_count(), 2);
  // The query succeeds and finds nothing; a failure would be an error in the outer result instead.
  EXPECT_EQ(*reader->duplicate_path(), std::nullopt);
  auto row = reader->row_of("vault/a");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->kind, "file");
  // Sizes are stored and returned as text, which is why this is a string and not a number.
  EXPECT_EQ((*row)->bytes, "12");
  EXPECT_EQ((*row)->hash, kHash);
  EXPECT_EQ(*reader->row_of("vault/missing"), std::nullopt);
  EXPECT_EQ(*reader->kind_of("vault/missing"), std::nullopt);
  EXPECT_EQ(**reader->kind_of("cloud-storage"), "directory");
  EXPECT_TRUE(reader->close());
}

TEST(BackupCatalogue, RefusesAnExistingFileAndColumnsOfTheWrongType) {
  ScratchDir dir;
  // Even an empty file is in the way, because the writer has to create the catalogue itself.
  testing::write_file(dir / "inventory.sqlite", "");
  auto again = open_catalogue_writer(dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), UpdateError::Kind::Io);

  // A catalogue whose sizes were stored as integers: read strictly, not converted.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(std::string(dir / "odd.sqlite").c_str(), &raw), SQLITE_OK);
  // The bytes column has no declared type, so SQLite keeps 12 as an integer and '1' as text. With
  // a TEXT column it would convert 12 to text and the mismatch would be gone.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE inventory(path TEXT PRIMARY KEY,kind TEXT,bytes,hash TEXT,data BLOB);"
                         "INSERT INTO inventory VALUES('vault/a','file',12,'h',NULL);"
                         "INSERT INTO inventory VALUES('vault/b','inline','1','h',x'41');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto reader = open_catalogue_read_only(dir / "odd.sqlite", CatalogueReadPurpose::restore);
  // Opening does not check the type of each stored size, so the wrong one only shows when its row
  // is read.
  ASSERT_TRUE(reader) << reader.error().text();
  auto row = reader->row_of("vault/a");
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().text().starts_with("invalid update metadata: backup inventory: ")) << row.error().text();
  int seen = 0;
  auto const visit = [&](CatalogueReader::PackedRow const& packed) -> Result<void, UpdateError> {
    ++seen;
    // vault/a has no data and is not a packed row, so its integer size does not stop this walk.
    EXPECT_EQ(packed.path, "vault/b");
    EXPECT_EQ(packed.data, std::optional<std::string>("A"));
    return {};
  };
  ASSERT_TRUE(reader->for_each_packed_row_under("vault", visit));
  ASSERT_TRUE(reader->for_each_packed_row_under("vaul", visit));  // "vaul/" covers nothing
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace mb::updates
