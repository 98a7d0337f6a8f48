// The SQLite catalogue of a backup: batching, sealing, identity, strict reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "update_test_support.h"
#include "updates/backup_catalogue.h"

namespace mb::updates {
namespace {

using testing::ScratchDir;
using testing::exists;

constexpr char kHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

TEST(BackupCatalogue, CommitsBeforeThe257thRowAndBeforeTheByteBudgetIsExceeded) {
  ScratchDir dir;
  auto writer = open_catalogue_writer(dir.path());
  ASSERT_TRUE(writer) << writer.error().text();
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(insert_catalogue_row(*writer, "vault/" + std::to_string(i), CatalogueKind::directory, 0, "",
                                     std::nullopt, false));
  }
  EXPECT_EQ(writer->batch_rows(), 256u);
  ASSERT_TRUE(insert_catalogue_row(*writer, "vault/x", CatalogueKind::directory, 0, "", std::nullopt, false));
  EXPECT_EQ(writer->batch_rows(), 1u);  // a new transaction took the 257th row

  // 15 packed files of 64 KiB fit a batch; the 16th starts another.
  std::string const data(65'536, 'd');
  ASSERT_TRUE(insert_catalogue_row(*writer, "vault/p0", CatalogueKind::inline_file, data.size(), kHash, data, false));
  for (int i = 1; i < 16; ++i) {
    auto const before = writer->batch_rows();
    ASSERT_TRUE(insert_catalogue_row(*writer, "vault/p" + std::to_string(i), CatalogueKind::inline_file, data.size(),
                                     kHash, data, false));
    if (i < 15) {
      EXPECT_EQ(writer->batch_rows(), before + 1) << i;
    }
  }
  EXPECT_EQ(writer->batch_rows(), 1u);
}

TEST(BackupCatalogue, IgnoredParentRowIsNotCountedAndSealLeavesOneFile) {
  ScratchDir dir;
  auto writer = open_catalogue_writer(dir.path());
  ASSERT_TRUE(writer) << writer.error().text();
  ASSERT_TRUE(insert_catalogue_row(*writer, "cloud-storage", CatalogueKind::directory, 0, "", std::nullopt, true));
  ASSERT_TRUE(insert_catalogue_row(*writer, "cloud-storage", CatalogueKind::directory, 0, "", std::nullopt, true));
  EXPECT_EQ(writer->batch_rows(), 1u);
  auto duplicate = insert_catalogue_row(*writer, "cloud-storage", CatalogueKind::directory, 0, "", std::nullopt, false);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().text().starts_with("invalid update metadata: backup inventory: ")) << duplicate.error().text();
  auto oversized = insert_catalogue_row(*writer, "vault/big", CatalogueKind::inline_file, 65'537, kHash,
                                        std::string(65'537, 'x'), false);
  ASSERT_FALSE(oversized);  // the table's check constraint
  ASSERT_TRUE(insert_catalogue_row(*writer, "vault/a", CatalogueKind::file, 12, kHash, std::nullopt, false));

  auto records = seal_catalogue(std::move(*writer));
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_EQ(*records, 2);
  EXPECT_TRUE(exists(dir / "inventory.sqlite"));
  EXPECT_FALSE(exists(dir / "inventory.sqlite-wal"));
  EXPECT_FALSE(exists(dir / "inventory.sqlite-shm"));

  auto reader = open_catalogue_read_only(dir / "inventory.sqlite", CatalogueReadPurpose::verify);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(*reader->application_id(), 1347895883);
  EXPECT_EQ(*reader->user_version(), 2);
  EXPECT_EQ(*reader->row_count(), 2);
  EXPECT_EQ(*reader->duplicate_path(), std::nullopt);
  auto row = reader->row_of("vault/a");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->kind, "file");
  EXPECT_EQ((*row)->bytes, "12");
  EXPECT_EQ((*row)->hash, kHash);
  EXPECT_EQ(*reader->row_of("vault/missing"), std::nullopt);
  EXPECT_EQ(*reader->kind_of("vault/missing"), std::nullopt);
  EXPECT_EQ(**reader->kind_of("cloud-storage"), "directory");
  EXPECT_TRUE(reader->close());
}

TEST(BackupCatalogue, RefusesAnExistingFileAndColumnsOfTheWrongType) {
  ScratchDir dir;
  testing::write_file(dir / "inventory.sqlite", "");
  auto again = open_catalogue_writer(dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), UpdateError::Kind::Io);

  // A catalogue whose sizes were stored as integers: read strictly, not converted.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(std::string(dir / "odd.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE inventory(path TEXT PRIMARY KEY,kind TEXT,bytes,hash TEXT,data BLOB);"
                         "INSERT INTO inventory VALUES('vault/a','file',12,'h',NULL);"
                         "INSERT INTO inventory VALUES('vault/b','inline','1','h',x'41');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto reader = open_catalogue_read_only(dir / "odd.sqlite", CatalogueReadPurpose::restore);
  ASSERT_TRUE(reader) << reader.error().text();
  auto row = reader->row_of("vault/a");
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().text().starts_with("invalid update metadata: backup inventory: ")) << row.error().text();
  int seen = 0;
  auto const visit = [&](CatalogueReader::PackedRow const& packed) -> Result<void, UpdateError> {
    ++seen;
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
