// "inventory.sqlite": the catalogue of a profile backup. Its table
// `inventory` has one row per folder, copied file and packed file (a small
// file whose bytes live in the row), in the form every host reads; the
// table `mount_points` beside it has one row per mount point met in the
// profile (nothing of it is in the backup), which hosts of earlier builds
// neither read nor count. Written once in a single transaction, sealed into
// a single plain file, then only opened read-only. A database failure that
// the disk caused is the Io error of a file's call (catalogue_errors.h);
// any other is InvalidMetadata "backup inventory: " followed by the
// library's description.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/function_ref.h"
#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::int32_t kCatalogueApplicationId = 1347895883;  // "PWBK"
inline constexpr std::size_t kMaxPackedFile = 65'536;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

enum class CatalogueKind { directory, file, inline_file };

// Owned by the backup creation from open to seal. Dropping it unsealed rolls
// the open transaction back and leaves the partial file for cleanup.
class CatalogueWriter {
 public:
  CatalogueWriter(CatalogueWriter&&) noexcept = default;
  CatalogueWriter& operator=(CatalogueWriter&&) noexcept = default;

 private:
  friend Result<CatalogueWriter, UpdateError> open_catalogue_writer(std::string const& backup_folder);
  friend Result<void, UpdateError> insert_catalogue_row(CatalogueWriter& writer, std::string_view path,
                                                        CatalogueKind kind, std::uint64_t bytes,
                                                        std::string_view hash,
                                                        std::optional<std::string_view> data, bool or_ignore);
  friend Result<void, UpdateError> insert_catalogue_mount_point(CatalogueWriter& writer, std::string_view path);
  friend Result<std::int64_t, UpdateError> seal_catalogue(CatalogueWriter writer);

  explicit CatalogueWriter(SqliteDb db) : db_(std::move(db)) {}

  SqliteDb db_;
  // Declared after db_: finalized before the connection closes.
  SqliteStatement insert_;
  SqliteStatement insert_or_ignore_;
  SqliteStatement insert_mount_point_;
};

// Creates "inventory.sqlite" new (0o600) in the folder, opens it with a
// rollback journal and without flushes of its own, sets the pragmas and
// identity, creates the table and begins the one transaction. The backup
// flushes the file with everything else before it counts as complete.
Result<CatalogueWriter, UpdateError> open_catalogue_writer(std::string const& backup_folder);

// One row into the open transaction. or_ignore only for the parent folder
// rows that two entries may both add.
Result<void, UpdateError> insert_catalogue_row(CatalogueWriter& writer, std::string_view path,
                                               CatalogueKind kind, std::uint64_t bytes, std::string_view hash,
                                               std::optional<std::string_view> data, bool or_ignore);

// One mount point into the open transaction; a repeated one (two nested
// entries below it) is ignored.
Result<void, UpdateError> insert_catalogue_mount_point(CatalogueWriter& writer, std::string_view path);

// Commit, check that the file keeps a rollback journal (no companion
// file stays), row count, explicit close. The file is not flushed here.
Result<std::int64_t, UpdateError> seal_catalogue(CatalogueWriter writer);

enum class CatalogueReadPurpose { verify, restore };

// A sealed catalogue opened read-only, with the pragma batch of its reader.
class CatalogueReader {
 public:
  struct Row {
    std::string kind;
    std::string bytes;
    std::string hash;
  };
  struct PackedRow {
    std::string path;
    std::string bytes;
    std::string hash;
    std::optional<std::string> data;  // none: missing, not a blob, or over 64 KiB
  };
  using PackedRowVisitor = FunctionRef<Result<void, UpdateError>(PackedRow const&)>;

  CatalogueReader(CatalogueReader&&) noexcept = default;
  CatalogueReader& operator=(CatalogueReader&&) noexcept = default;

  Result<std::int32_t, UpdateError> application_id();
  Result<std::int32_t, UpdateError> user_version();
  Result<std::int64_t, UpdateError> row_count();
  // A path listed more than once, or none.
  Result<std::optional<std::string>, UpdateError> duplicate_path();
  // No row: none.
  Result<std::optional<std::string>, UpdateError> kind_of(std::string_view path);
  Result<std::optional<Row>, UpdateError> row_of(std::string_view path);
  // Every 'inline' row, in the database's order.
  Result<void, UpdateError> for_each_packed_row(PackedRowVisitor visit);
  // The 'inline' rows under "<entry>/", in path order.
  Result<void, UpdateError> for_each_packed_row_under(std::string_view entry, PackedRowVisitor visit);
  // The recorded mount points, in path order: the rows of `mount_points`
  // in a version 2 catalogue (none when a host of an earlier build wrote it
  // without that table), the 'mount' rows of the inventory in a version 3
  // one. "unsupported backup inventory" when anything by the table's name
  // is not that table exactly as written, or is in a catalogue of another
  // version: what a rollback leaves alone is never guessed.
  Result<std::vector<std::string>, UpdateError> mount_point_paths();

  // Finalizes the statements and closes the connection.
  Result<void, UpdateError> close();

 private:
  friend Result<CatalogueReader, UpdateError> open_catalogue_read_only(std::string const& path,
                                                                      CatalogueReadPurpose purpose);
  explicit CatalogueReader(SqliteDb db) : db_(std::move(db)) {}

  SqliteDb db_;
  SqliteStatement row_of_;  // prepared once: the walk asks for every path
};

// The error of a single-row lookup that found no row where one must be.
UpdateError catalogue_no_row_error();

Result<CatalogueReader, UpdateError> open_catalogue_read_only(std::string const& path,
                                                             CatalogueReadPurpose purpose);

}  // namespace mb::updates
