/*
 * Writes a backup's file inventory into a new SQLite database and reads it back through strictly
 * typed queries. A writer moves from open through inserts to seal, and everything it adds sits in
 * the one transaction that the setup batch begins and sealing commits. A reader opens the finished
 * file read-only and hands out owned copies of rows. Both sides share the helpers that prepare,
 * bind, step and read columns, which turn SQLite result codes into UpdateError. Statements kept
 * for reuse belong to the writer or reader and must be finalized before its connection is
 * explicitly closed.
 */
#include "updates/backup/backup_catalogue.h"

#include <fcntl.h>

#include <limits>

#include "core/files.h"
#include "core/unicode.h"
#include "updates/path_walk.h"
#include "updates/backup/catalogue_errors.h"
#include "updates/backup/profile_backup.h"
#include "updates/backup/snapshot.h"

namespace mb::updates {
namespace {

// The identity and the packed-file bound in the SQL are the constants that
// creation, verification and restore compare against.
std::string const kMaxPackedText = std::to_string(kMaxPackedFile);

// The inventory table in the very text that every host creates and reads.
std::string const kInventoryTable =
    "CREATE TABLE inventory(path TEXT PRIMARY KEY,kind TEXT NOT NULL CHECK(kind IN ('file','directory','inline')),"
    "bytes TEXT NOT NULL,hash TEXT NOT NULL,data BLOB,CHECK((kind='inline' AND typeof(data)='blob' AND length(data)<=" +
    kMaxPackedText + ") OR (kind<>'inline' AND data IS NULL))) WITHOUT ROWID";
// The mount points beside it, where a host of an earlier build, which
// queries the inventory only, never meets them.
constexpr char kMountPointTable[] = "CREATE TABLE mount_points(path TEXT PRIMARY KEY) WITHOUT ROWID";

// Everything, identity included, is one transaction. synchronous=OFF: a
// backup that stops before its snapshot is deleted whole, so no step in
// between needs to survive a crash; the backup flushes the finished file
// together with its copies before the snapshot marks it complete.
std::string const kSetupBatch =
    "PRAGMA synchronous=OFF; PRAGMA temp_store=FILE; PRAGMA cache_size=-2048; PRAGMA trusted_schema=OFF; "
    "BEGIN IMMEDIATE; PRAGMA application_id=" + std::to_string(kCatalogueApplicationId) +
    "; PRAGMA user_version=" + std::to_string(kCatalogueVersion) + "; " + kInventoryTable + "; " + kMountPointTable +
    ";";
// Applied before any query of a verifying reader. query_only refuses writes on the connection, and
// the negative cache size is in KiB, so the page cache is held to about 2 MiB.
constexpr char kVerifyBatch[] =
    "PRAGMA trusted_schema=OFF; PRAGMA query_only=ON; PRAGMA temp_store=FILE; PRAGMA cache_size=-2048;";
// The same four settings as the verify batch, in another order.
constexpr char kRestoreBatch[] =
    "PRAGMA query_only=ON; PRAGMA trusted_schema=OFF; PRAGMA temp_store=FILE; PRAGMA cache_size=-2048;";
// A repeated path breaks the primary key here and comes back as an error.
constexpr char kInsert[] = "INSERT INTO inventory(path,kind,bytes,hash,data) VALUES(?1,?2,?3,?4,?5)";
// A repeated path leaves the first row as it is. OR IGNORE also skips a row that breaks a NOT NULL
// or CHECK rule, without an error.
constexpr char kInsertOrIgnore[] =
    "INSERT OR IGNORE INTO inventory(path,kind,bytes,hash,data) VALUES(?1,?2,?3,?4,?5)";
constexpr char kInsertMountPoint[] = "INSERT OR IGNORE INTO mount_points(path) VALUES(?1)";
// The size test runs inside the query, so an oversized blob is never copied out: 65536 bytes come
// back as data, 65537 as NULL. The row itself is still returned, which lets the visitor see that
// its data is missing. read_packed_row depends on this column order.
std::string const kPackedRows = "SELECT path,bytes,hash,CASE WHEN typeof(data)='blob' AND length(data)<=" +
                                kMaxPackedText + " THEN data ELSE NULL END FROM inventory WHERE kind='inline'";
// Built from kPackedRows, so it must stay below it: strings at namespace scope in one file are
// initialized in order of definition.
std::string const kPackedRowsUnder = kPackedRows + " AND path>=?1 AND path<?2 ORDER BY path";

// Call it straight after the failing call, because the next call on the connection can replace
// SQLite's last error.
UpdateError db_error(sqlite3* db) { return catalogue_failure(db); }

// Prepares one statement that must declare exactly `parameters` parameters.
Result<SqliteStatement, UpdateError> prepare(sqlite3* db, std::string_view sql, int parameters) {
  // The length is passed explicitly, so sql need not end in a NUL.
  sqlite3_stmt* raw = nullptr;
  char const* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    // SQLite leaves raw null when preparing fails, so this does nothing and the error is still
    // there for db_error.
    sqlite3_finalize(raw);
    return unexpected(db_error(db));
  }
  SqliteStatement statement(raw);
  // SQL with nothing but blanks or comments prepares successfully yet gives no statement.
  if (!statement) return unexpected(inventory_error("statement is empty"));
  // SQLite reports the highest parameter number, so ?1 to ?5 count as 5. Checking here catches SQL
  // and binding code that have drifted apart, where a forgotten parameter would otherwise quietly
  // be NULL.
  if (int const declared = sqlite3_bind_parameter_count(raw); declared != parameters) {
    return unexpected(inventory_error("wrong number of parameters passed to query: got " +
                                      std::to_string(parameters) + ", needed " + std::to_string(declared)));
  }
  return statement;
}

// Parameter indexes start at 1, unlike column indexes. SQLITE_TRANSIENT makes SQLite copy the text
// at once, so callers may pass temporaries such as the result of std::to_string.
Result<void, UpdateError> bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
  if (sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return unexpected(db_error(db));
  }
  return {};
}

// The default covers SQLITE_NULL.
char const* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Must run before the column is read in another type, since a conversion makes the reported column
// type meaningless.
UpdateError column_type_error(sqlite3_stmt* statement, int column, char const* wanted) {
  return inventory_error("invalid column type " + std::string(type_name(sqlite3_column_type(statement, column))) +
                         " at index " + std::to_string(column) + ", expected " + wanted);
}

// Strict reads: sqlite3_column_text would silently convert other types.
Result<std::string, UpdateError> column_text(sqlite3_stmt* statement, int column) {
  // The type is tested first, so a number stored where text belongs is an error and not its
  // decimal form.
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return unexpected(column_type_error(statement, column, "Text"));
  auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
  // The size is asked for after the text, so it counts the UTF-8 bytes just fetched. Using it also
  // keeps any NUL inside the value, which a plain C string copy would cut off.
  std::string text(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  // SQLite does not check that stored text is well-formed UTF-8, so it is checked here.
  if (!is_valid_utf8(text)) return unexpected(inventory_error("invalid UTF-8 text at index " + std::to_string(column)));
  return text;
}

// Refuses any other storage type, including text that looks like a number.
Result<std::int64_t, UpdateError> column_i64(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) {
    return unexpected(column_type_error(statement, column, "Integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
}

// Reads the full 64 bits before narrowing, so 2147483648 is reported as out of range and does not
// wrap to a negative number.
Result<std::int32_t, UpdateError> column_i32(sqlite3_stmt* statement, int column) {
  auto value = column_i64(statement, column);
  if (!value) return unexpected(std::move(value).error());
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return unexpected(inventory_error("integer " + std::to_string(*value) + " out of range at index " +
                                      std::to_string(column)));
  }
  return static_cast<std::int32_t>(*value);
}

// A blob up to 64 KiB, or none for NULL (the query maps anything else there).
Result<std::optional<std::string>, UpdateError> column_optional_blob(sqlite3_stmt* statement, int column) {
  // NULL and an empty blob stay distinct: the first gives no value, the second an empty string.
  int const type = sqlite3_column_type(statement, column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_BLOB) return unexpected(column_type_error(statement, column, "Blob"));
  // SQLite returns a null pointer for a blob of length zero, hence the substitute below.
  auto const* data = static_cast<char const*>(sqlite3_column_blob(statement, column));
  auto const size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  return std::optional<std::string>(std::string(data == nullptr ? "" : data, size));
}

// Steps once: true with a row, false when the statement is done.
Result<bool, UpdateError> step_row(sqlite3* db, sqlite3_stmt* statement) {
  // Every code other than a row or the end, a busy or damaged database included, becomes an error.
  int const rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(db_error(db));
}

// Runs the statements in order and stops at the first failure; those before it keep their effect,
// so callers drop the connection or give up on error.
Result<void, UpdateError> execute_batch(sqlite3* db, char const* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is copied before it is freed. SQLite may supply none, in which case the
    // connection's own error text is used.
    std::string const text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return unexpected(catalogue_failure(db, text));
  }
  return {};
}

// The one text of a single-row query such as "PRAGMA journal_mode=DELETE".
Result<std::string, UpdateError> query_text(sqlite3* db, std::string_view sql) {
  auto statement = prepare(db, sql, 0);
  if (!statement) return unexpected(std::move(statement).error());
  auto row = step_row(db, statement->get());
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(inventory_error("query returned no rows"));
  // The text is copied out before the statement is finalized on return. Rows after the first are
  // not looked at.
  return column_text(statement->get(), 0);
}

// Like query_text, but the first column must be stored as an integer.
Result<std::int64_t, UpdateError> query_i64(sqlite3* db, std::string_view sql) {
  auto statement = prepare(db, sql, 0);
  if (!statement) return unexpected(std::move(statement).error());
  auto row = step_row(db, statement->get());
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(inventory_error("query returned no rows"));
  return column_i64(statement->get(), 0);
}

Result<std::int32_t, UpdateError> query_i32(sqlite3* db, std::string_view sql) {
  auto statement = prepare(db, sql, 0);
  if (!statement) return unexpected(std::move(statement).error());
  auto row = step_row(db, statement->get());
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(inventory_error("query returned no rows"));
  return column_i32(statement->get(), 0);
}

// SQLite takes file names as UTF-8, so other bytes are refused before anything is opened.
Result<SqliteDb, UpdateError> open_database(std::string const& path, int flags) {
  if (!is_valid_utf8(path)) return unexpected(inventory_error("path is not valid UTF-8"));
  sqlite3* raw = nullptr;
  int const rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a connection even when opening fails. Taking ownership before
  // testing rc closes it on the error path too.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    // Without a connection there is nothing to ask for an error, so the text comes from the result
    // code alone.
    if (!db) return unexpected(inventory_error(sqlite3_errstr(rc)));
    return unexpected(db_error(db.get()));
  }
  return db;
}

// These words must match the CHECK list of the inventory table and the kind='inline' filter of the
// packed queries.
char const* kind_text(CatalogueKind kind) {
  switch (kind) {
    case CatalogueKind::directory: return "directory";
    case CatalogueKind::file: return "file";
    default: return "inline";
  }
}

// Resets a cached statement on every path, so a failed row leaves it reusable.
struct ResetAfterStep {
  // Borrowed from the writer's cache; the guard never finalizes it.
  sqlite3_stmt* statement;
  // The caller's return value is built before this runs, so its error has already been read.
  // Resetting ends the execution, and clearing lets go of the copied text and blob, so no value
  // carries over into the next row.
  ~ResetAfterStep() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

// For inserts: a statement that yields a row is an error, not a silent success.
Result<void, UpdateError> step_without_row(sqlite3* db, sqlite3_stmt* statement) {
  auto row = step_row(db, statement);
  if (!row) return unexpected(std::move(row).error());
  if (*row) return unexpected(inventory_error("execute returned results"));
  return {};
}

// Prepares on first use and afterwards returns the same statement, still owned by cached. A failed
// prepare leaves the cache empty, so the next call tries again.
Result<sqlite3_stmt*, UpdateError> cached_statement(sqlite3* db, SqliteStatement& cached, char const* sql,
                                                    int parameters) {
  if (!cached) {
    auto prepared = prepare(db, sql, parameters);
    if (!prepared) return unexpected(std::move(prepared).error());
    cached = std::move(*prepared);
  }
  return cached.get();
}

// One shared error for each way the mount point data can differ from the expected form.
UpdateError unsupported_inventory() { return UpdateError::invalid_metadata("unsupported backup inventory"); }

// Whether the catalogue holds the mount point table exactly as written.
// Anything else by that name, in any case (another shape, a view), is
// refused rather than passed over.
Result<bool, UpdateError> has_mount_point_table(sqlite3* db) {
  // The name is matched without regard to case, so a table called Mount_Points is found here and
  // then refused by the exact comparison below.
  auto statement = prepare(db, "SELECT type,name,sql FROM sqlite_master WHERE name='mount_points' COLLATE NOCASE", 0);
  if (!statement) return unexpected(std::move(statement).error());
  auto row = step_row(db, statement->get());
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return false;
  for (int column = 0; column < 3; ++column) {
    // Also guarantees that the pointers used below are not null; the sql column, for one, is NULL
    // for automatic indexes.
    if (sqlite3_column_type(statement->get(), column) != SQLITE_TEXT) return unexpected(unsupported_inventory());
  }
  // These views point into SQLite's memory and end with the next step, so the comparison has to
  // come before the search for another row.
  auto const text = [&](int column) {
    return std::string_view(reinterpret_cast<char const*>(sqlite3_column_text(statement->get(), column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(statement->get(), column)));
  };
  // SQLite keeps the CREATE text as it was written, so changing even a space in kMountPointTable
  // would make existing catalogues unsupported.
  if (text(0) != "table" || text(1) != "mount_points" || text(2) != kMountPointTable) {
    return unexpected(unsupported_inventory());
  }
  // A second object matching the name would make the answer ambiguous, so it is refused as well.
  auto another = step_row(db, statement->get());
  if (!another) return unexpected(std::move(another).error());
  if (*another) return unexpected(unsupported_inventory());
  return true;
}

// Gives the first column of every row. One unreadable path fails the whole list, so callers never
// get a partial one.
Result<std::vector<std::string>, UpdateError> query_paths(sqlite3* db, char const* sql) {
  auto statement = prepare(db, sql, 0);
  if (!statement) return unexpected(std::move(statement).error());
  std::vector<std::string> paths;
  while (true) {
    auto row = step_row(db, statement->get());
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return paths;
    auto path = column_text(statement->get(), 0);
    if (!path) return unexpected(std::move(path).error());
    paths.push_back(std::move(*path));
  }
}

// The statement must be standing on a row with the columns of kPackedRows. Each value is an owned
// copy, so the result outlives the next step.
Result<CatalogueReader::PackedRow, UpdateError> read_packed_row(sqlite3_stmt* statement) {
  CatalogueReader::PackedRow row;
  auto path = column_text(statement, 0);
  if (!path) return unexpected(std::move(path).error());
  auto bytes = column_text(statement, 1);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto hash = column_text(statement, 2);
  if (!hash) return unexpected(std::move(hash).error());
  auto data = column_optional_blob(statement, 3);
  if (!data) return unexpected(std::move(data).error());
  row.path = std::move(*path);
  row.bytes = std::move(*bytes);
  row.hash = std::move(*hash);
  row.data = std::move(*data);
  return row;
}

// The visitor runs while the query is still open and gets a row that lives only for that call;
// what it wants to keep it must copy. Its first error ends the scan and is passed on.
Result<void, UpdateError> visit_packed_rows(sqlite3* db, sqlite3_stmt* statement,
                                            CatalogueReader::PackedRowVisitor visit) {
  while (true) {
    auto row = step_row(db, statement);
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return {};
    auto packed = read_packed_row(statement);
    if (!packed) return unexpected(std::move(packed).error());
    MB_TRY(visit(*packed));
  }
}

}  // namespace

// The same text the single-row queries above use, for callers that look up a path themselves.
UpdateError catalogue_no_row_error() { return inventory_error("query returned no rows"); }

// On success the returned writer has its transaction already open. On a later failure the file
// stays behind, and a second attempt in the same folder then fails because the file exists.
Result<CatalogueWriter, UpdateError> open_catalogue_writer(std::string const& backup_folder) {
  auto const path = join_path(backup_folder, kCatalogueFile);
  {
    // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link, and the mode keeps other
    // users out from the start; SQLite alone would open whatever is there. The block ends the
    // handle's scope before SQLite opens the file, because closing another descriptor of a file
    // drops the process's POSIX locks on it.
    auto created = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!created) return unexpected(UpdateError::io(created.error()));
  }
  // SQLite treats the empty file as a new database. NOMUTEX means that the connection must not be
  // used by two threads at once.
  auto db = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return unexpected(std::move(db).error());
  // If this fails, dropping db closes the connection, which rolls back whatever the batch had
  // begun.
  MB_TRY(execute_batch(db->get(), kSetupBatch.c_str()));
  return CatalogueWriter(std::move(*db));
}

// The data must agree with the kind: inline_file needs a blob of at most 65536 bytes, the other
// kinds need none. The table's CHECK enforces this, not the code here.
Result<void, UpdateError> insert_catalogue_row(CatalogueWriter& writer, std::string_view path, CatalogueKind kind,
                                               std::uint64_t bytes, std::string_view hash,
                                               std::optional<std::string_view> data, bool or_ignore) {
  sqlite3* db = writer.db_.get();
  // Each form of the insert has its own cached statement, so alternating between them prepares
  // nothing again.
  auto statement = cached_statement(db, or_ignore ? writer.insert_or_ignore_ : writer.insert_,
                                    or_ignore ? kInsertOrIgnore : kInsert, 5);
  if (!statement) return unexpected(std::move(statement).error());
  // Placed before the first bind, so a bind that fails halfway is cleared too.
  ResetAfterStep const reset{*statement};
  MB_TRY(bind_text(db, *statement, 1, path));
  MB_TRY(bind_text(db, *statement, 2, kind_text(kind)));
  // Sizes are stored as decimal text, 1024 as "1024". This also holds values above the signed
  // 64-bit range of an SQLite integer.
  MB_TRY(bind_text(db, *statement, 3, std::to_string(bytes)));
  MB_TRY(bind_text(db, *statement, 4, hash));
  // Absent data must be a real NULL, since the CHECK demands it for files and directories.
  int const bound = data ? sqlite3_bind_blob64(*statement, 5, data->data(), data->size(), SQLITE_TRANSIENT)
                         : sqlite3_bind_null(*statement, 5);
  if (bound != SQLITE_OK) return unexpected(db_error(db));
  return step_without_row(db, *statement);
}

// Goes through its own cached statement, and touches neither the inventory nor its row count.
Result<void, UpdateError> insert_catalogue_mount_point(CatalogueWriter& writer, std::string_view path) {
  sqlite3* db = writer.db_.get();
  auto statement = cached_statement(db, writer.insert_mount_point_, kInsertMountPoint, 1);
  if (!statement) return unexpected(std::move(statement).error());
  ResetAfterStep const reset{*statement};
  MB_TRY(bind_text(db, *statement, 1, path));
  return step_without_row(db, *statement);
}

// Takes the writer by value, so it cannot be used again whatever the outcome. An error on the way
// still closes the connection through the writer's destructor.
Result<std::int64_t, UpdateError> seal_catalogue(CatalogueWriter writer) {
  sqlite3* db = writer.db_.get();
  // Has to come first, because SQLite cannot change the journal mode inside a transaction.
  MB_TRY(execute_batch(db, "COMMIT;"));
  // A rollback journal is deleted at commit: the sealed catalogue is one file.
  auto mode = query_text(db, "PRAGMA journal_mode=DELETE");
  if (!mode) return unexpected(std::move(mode).error());
  if (*mode != "delete") return unexpected(UpdateError::invalid_metadata("backup catalogue could not be sealed"));
  // Counts inventory rows only; mount points are left out.
  auto count = query_i64(db, "SELECT COUNT(*) FROM inventory");
  if (!count) return unexpected(std::move(count).error());
  // sqlite3_close refuses with SQLITE_BUSY while any prepared statement remains, so all three go
  // first.
  writer.insert_.reset();
  writer.insert_or_ignore_.reset();
  writer.insert_mount_point_.reset();
  // Unlike the deleter's sqlite3_close_v2, this reports a failure. Ownership is given up only
  // after success, so the connection is closed exactly once on either path.
  if (sqlite3_close(writer.db_.get()) != SQLITE_OK) return unexpected(db_error(writer.db_.get()));
  (void)writer.db_.release();
  return *count;
}

// Does not look at the identity or version; the caller compares application_id() and
// user_version() itself.
Result<CatalogueReader, UpdateError> open_catalogue_read_only(std::string const& path, CatalogueReadPurpose purpose) {
  // Without the create flag a missing file is an error, not a new empty database.
  auto db = open_database(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return unexpected(std::move(db).error());
  MB_TRY(execute_batch(db->get(), purpose == CatalogueReadPurpose::verify ? kVerifyBatch : kRestoreBatch));
  return CatalogueReader(std::move(*db));
}

// SQLite gives 0 for a database that never set this.
Result<std::int32_t, UpdateError> CatalogueReader::application_id() {
  return query_i32(db_.get(), "PRAGMA application_id");
}

Result<std::int32_t, UpdateError> CatalogueReader::user_version() { return query_i32(db_.get(), "PRAGMA user_version"); }

Result<std::int64_t, UpdateError> CatalogueReader::row_count() {
  return query_i64(db_.get(), "SELECT COUNT(*) FROM inventory");
}

// The primary key written by this code rules duplicates out, so a hit means that the catalogue's
// table was defined differently. Grouping finds one example and stops.
Result<std::optional<std::string>, UpdateError> CatalogueReader::duplicate_path() {
  auto statement = prepare(db_.get(), "SELECT path FROM inventory GROUP BY path HAVING count(*)>1 LIMIT 1", 0);
  if (!statement) return unexpected(std::move(statement).error());
  auto row = step_row(db_.get(), statement->get());
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto path = column_text(statement->get(), 0);
  if (!path) return unexpected(std::move(path).error());
  return std::optional<std::string>(std::move(*path));
}

// Returns the stored word unchecked, so a kind outside the CatalogueKind names reaches the caller.
// The statement is prepared anew on each call, unlike that of row_of.
Result<std::optional<std::string>, UpdateError> CatalogueReader::kind_of(std::string_view path) {
  auto statement = prepare(db_.get(), "SELECT kind FROM inventory WHERE path=?1", 1);
  if (!statement) return unexpected(std::move(statement).error());
  MB_TRY(bind_text(db_.get(), statement->get(), 1, path));
  auto row = step_row(db_.get(), statement->get());
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto kind = column_text(statement->get(), 0);
  if (!kind) return unexpected(std::move(kind).error());
  return std::optional<std::string>(std::move(*kind));
}

// Gives size and hash as the stored text; nothing here parses them.
Result<std::optional<CatalogueReader::Row>, UpdateError> CatalogueReader::row_of(std::string_view path) {
  if (!row_of_) {
    auto prepared = prepare(db_.get(), "SELECT kind,bytes,hash FROM inventory WHERE path=?1", 1);
    if (!prepared) return unexpected(std::move(prepared).error());
    row_of_ = std::move(*prepared);
  }
  sqlite3_stmt* statement = row_of_.get();
  // An earlier call that found no row or failed returned without resetting, and SQLite refuses to
  // bind to a statement that has been stepped but not reset.
  sqlite3_reset(statement);
  MB_TRY(bind_text(db_.get(), statement, 1, path));
  auto row = step_row(db_.get(), statement);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<Row>();
  Row result;
  auto kind = column_text(statement, 0);
  if (!kind) return unexpected(std::move(kind).error());
  auto bytes = column_text(statement, 1);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto hash = column_text(statement, 2);
  if (!hash) return unexpected(std::move(hash).error());
  result.kind = std::move(*kind);
  result.bytes = std::move(*bytes);
  result.hash = std::move(*hash);
  // Ends the query now, so no read stays open between lookups. The values were copied out above
  // and survive this.
  sqlite3_reset(statement);
  return std::optional<Row>(std::move(result));
}

// Uses a statement of its own, so the visitor may call row_of on this reader during the scan.
Result<void, UpdateError> CatalogueReader::for_each_packed_row(PackedRowVisitor visit) {
  auto statement = prepare(db_.get(), kPackedRows, 0);
  if (!statement) return unexpected(std::move(statement).error());
  return visit_packed_rows(db_.get(), statement->get(), visit);
}

// For the entry "a" the range runs from "a/" up to but not including "a0": "a/b" and "a/b/c"
// match, while "a", "a-b" and "a0" do not. Plain comparison also avoids the wildcards that LIKE
// would see in a path.
Result<void, UpdateError> CatalogueReader::for_each_packed_row_under(std::string_view entry, PackedRowVisitor visit) {
  auto statement = prepare(db_.get(), kPackedRowsUnder, 2);
  if (!statement) return unexpected(std::move(statement).error());
  // "0" follows "/" in byte order: the range is exactly the paths under entry/.
  MB_TRY(bind_text(db_.get(), statement->get(), 1, std::string(entry) + "/"));
  // The upper bound is exclusive in the query, so a path equal to it is left out.
  MB_TRY(bind_text(db_.get(), statement->get(), 2, std::string(entry) + "0"));
  return visit_packed_rows(db_.get(), statement->get(), visit);
}

// The table is checked before the version decides anything, so a malformed one is refused in every
// version.
Result<std::vector<std::string>, UpdateError> CatalogueReader::mount_point_paths() {
  auto version = user_version();
  if (!version) return unexpected(std::move(version).error());
  auto table = has_mount_point_table(db_.get());
  if (!table) return unexpected(std::move(table).error());
  // In this version mount points are inventory rows, so a separate table contradicts it.
  if (static_cast<std::uint32_t>(*version) == kMountRowsCatalogueVersion) {
    if (*table) return unexpected(unsupported_inventory());
    return query_paths(db_.get(), "SELECT path FROM inventory WHERE kind='mount' ORDER BY path");
  }
  // No table means no recorded mount points, and this answer is given before the version is
  // compared with kPackedCatalogueVersion.
  if (!*table) return std::vector<std::string>();
  if (static_cast<std::uint32_t>(*version) != kPackedCatalogueVersion) return unexpected(unsupported_inventory());
  return query_paths(db_.get(), "SELECT path FROM mount_points ORDER BY path");
}

// Reports a close failure that the destructor would swallow. After success a second call does
// nothing and succeeds; after a failure the reader still owns the connection and its destructor
// closes it.
Result<void, UpdateError> CatalogueReader::close() {
  // Must precede the close, which fails while a statement is alive.
  row_of_.reset();
  if (!db_) return {};
  if (sqlite3_close(db_.get()) != SQLITE_OK) return unexpected(db_error(db_.get()));
  (void)db_.release();
  return {};
}

}  // namespace mb::updates
