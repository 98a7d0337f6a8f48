/*
 * Checks a backup folder a second time, with its own SQL and its own walk over the files, and
 * rewrites a finished backup's catalogue into other forms. The check returns text that names the
 * first thing that disagrees among snapshot.json, inventory.sqlite and the tree on disk, while a
 * query that cannot be prepared throws instead. The rewriting functions all pass through
 * rewrite_catalogue, which runs SQL, closes the database and then stores the new hash, size and
 * row count in snapshot.json. That order matters, because the identity is taken from the bytes of
 * the closed file.
 */
#include "backup_format_support.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "core/sha256.h"
#include "update_test_support.h"
#include "updates/backup/snapshot.h"

namespace mb::updates::testing {
namespace {

namespace fs = std::filesystem;

// sqlite3_close refuses to close a connection that still has open statements. A Db must therefore
// be declared before the Statements made from it, so that they are destroyed first.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
// Finalizes on each way out of a scope, including the early returns of the check and exceptions,
// so no statement keeps the connection open.
struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, Closer>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Throws with the SQL and SQLite's message, so a broken query in a test is not mistaken for a
// finding about the backup.
Statement prepare(sqlite3* db, std::string const& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    // After a failed prepare the pointer is null, and finalizing null does nothing.
    sqlite3_finalize(raw);
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  return Statement(raw);
}

// The text is fetched before its length because the fetch may convert the value, and the length
// must be that of the converted text. SQL NULL and an empty string both come back as "".
std::string text_at(sqlite3_stmt* statement, int column) {
  auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
  return text == nullptr ? "" : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Reads the first column of the first row. No row at all is an exception, so a returned 0 comes
// from the database and does not mean a missing answer.
sqlite3_int64 single_integer(sqlite3* db, std::string const& sql) {
  auto statement = prepare(db, sql);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) throw std::runtime_error(sql + ": no row");
  return sqlite3_column_int64(statement.get(), 0);
}

// kind, bytes, hash of one path; empty kind when there is no row.
struct Row {
  std::string kind, bytes, hash;
};
// The path is bound as a parameter, so a quote in a file name cannot change the query.
Row row_of(sqlite3* db, std::string const& path) {
  auto statement = prepare(db, "SELECT kind,bytes,hash FROM inventory WHERE path=?1");
  sqlite3_bind_text(statement.get(), 1, path.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return {};
  return {text_at(statement.get(), 0), text_at(statement.get(), 1), text_at(statement.get(), 2)};
}

// False for an entry recorded as absent as well as for file entries and the older folder form.
bool indexed(std::optional<SnapshotEntry> const& entry) {
  return entry && std::holds_alternative<IndexedDirectorySnapshot>(*entry);
}

// A path belongs to the backup in three cases: it is an entry, it is a parent folder of one
// (cloud-storage for cloud-storage/connections.enc), or it lies below an indexed folder. The added
// slash keeps vault from claiming vault2/x.
bool owned(ProfileSnapshot const& snapshot, std::string const& rel) {
  for (auto const& [name, entry] : snapshot.entries) {
    // An absent entry owns nothing, not even its parent folder.
    if (!entry) continue;
    if (name == rel || name.starts_with(rel + "/") || (indexed(entry) && rel.starts_with(name + "/"))) return true;
  }
  return false;
}

// Stricter than owned(): the path has to lie below an indexed folder, so neither the folder's own
// name nor a root file will do, and capitals or spaces are refused.
bool packed_path_owned(ProfileSnapshot const& snapshot, std::string const& path) {
  if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._/") != std::string::npos) return false;
  for (auto const& [name, entry] : snapshot.entries) {
    if (indexed(entry) && path.starts_with(name + "/")) return true;
  }
  return false;
}

// Requires a snapshot that already has a catalogue. The version is the caller's word and is not
// read from the database, so it has to match the user_version that the SQL left behind.
void write_snapshot_identity(std::string const& backup, std::uint64_t records, std::uint32_t version) {
  auto snapshot = parse_profile_snapshot(read_file(backup + "/snapshot.json"));
  if (!snapshot || !snapshot->catalog) throw std::runtime_error("backup without a catalogue");
  auto const bytes = read_file(backup + "/inventory.sqlite");
  snapshot->catalog = Catalog{mb::sha256_hex(bytes), bytes.size(), records, version};
  write_file(backup + "/snapshot.json", profile_snapshot_pretty(*snapshot) + "\n");
}

}  // namespace

std::string older_reader_failure(std::string const& backup) {
  auto snapshot = parse_profile_snapshot(read_file(backup + "/snapshot.json"));
  if (!snapshot) return "snapshot: " + snapshot.error().text();
  if (!snapshot->catalog) return "no catalogue";
  auto const& catalog = *snapshot->catalog;
  // Entries recorded as absent count too, so the number does not depend on what the profile held.
  if (snapshot->entries.size() != 25) return "not 25 entries";
  auto const path = backup + "/inventory.sqlite";
  auto const bytes = read_file(path);
  // Size and hash are compared before SQLite opens the file, so changed bytes are reported here
  // and not as some later SQL error.
  if (bytes.size() != catalog.bytes || mb::sha256_hex(bytes) != catalog.sha256) return "catalogue identity";

  sqlite3* raw = nullptr;
  int const opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before the result is looked at, because SQLite usually hands back a connection
  // even when opening fails, and that one needs closing too.
  Db db(raw);
  if (opened != SQLITE_OK) return "open";
  // A negative cache size is in KiB, so this allows about 2 MiB. With query_only on, a statement
  // that tries to write fails.
  if (sqlite3_exec(raw, "PRAGMA trusted_schema=OFF; PRAGMA query_only=ON; PRAGMA temp_store=FILE; "
                        "PRAGMA cache_size=-2048;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return "pragma batch";
  }
  auto const version = single_integer(raw, "PRAGMA user_version");
  // The version stands in both the database and the snapshot, and the two must agree. A catalogue
  // from rewrite_as_version3 is turned away here, since 1 and 2 are the accepted versions.
  if (single_integer(raw, "PRAGMA application_id") != 1347895883 || (version != 1 && version != 2) ||
      static_cast<std::uint64_t>(version) != catalog.version) {
    return "unsupported backup inventory";
  }
  auto const rows = single_integer(raw, "SELECT COUNT(*) FROM inventory");
  if (rows < 0 || static_cast<std::uint64_t>(rows) != catalog.records) return "count mismatch";
  // row_of looks at just the first row of a path, so a second row with other values would escape
  // the comparisons below.
  auto duplicates = prepare(raw, "SELECT path FROM inventory GROUP BY path HAVING count(*)>1 LIMIT 1");
  if (sqlite3_step(duplicates.get()) == SQLITE_ROW) return "duplicate path";

  for (auto const& [name, entry] : snapshot->entries) {
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link at an absent entry counts as
    // present.
    bool const present = fs::symlink_status(backup + "/" + name, error).type() != fs::file_type::not_found;
    if (!entry) {
      if (present) return "absent entry present: " + name;
    } else if (auto const* file = std::get_if<FileSnapshot>(&*entry)) {
      // Compares the snapshot with the catalogue; the content on disk is hashed later, in the
      // walk. Sizes are compared as decimal text, so "02" does not equal "2".
      auto const row = row_of(raw, name);
      if (row.kind != "file" || row.bytes != std::to_string(file->bytes) || row.hash != file->sha256) {
        return "root file record: " + name;
      }
    } else if (!indexed(entry) || row_of(raw, name).kind != "directory") {
      // Also reached by an entry in the older folder form, which may not stand beside a catalogue.
      return "directory record: " + name;
    }
  }

  // Counts the rows that were matched, to be compared with the table's row count at the end.
  sqlite3_int64 count = 0;
  for (auto it = fs::recursive_directory_iterator(backup); it != fs::recursive_directory_iterator(); ++it) {
    auto const rel = fs::relative(it->path(), backup).string();
    auto const type = it->symlink_status().type();
    if (type != fs::file_type::regular && type != fs::file_type::directory) return "link or special file: " + rel;
    // These two files have no rows of their own, so they are skipped without being counted.
    if (rel == "snapshot.json" || rel == "inventory.sqlite") {
      if (type == fs::file_type::regular) continue;
      return "metadata file is no file";
    }
    if (!owned(*snapshot, rel)) return "unowned: " + rel;
    auto const row = row_of(raw, rel);
    if (row.kind.empty()) return "extra: " + rel;
    if (type == fs::file_type::directory) {
      if (row.kind != "directory" || row.bytes != "0" || !row.hash.empty()) return "directory row: " + rel;
    } else {
      auto const content = read_file(it->path().string());
      if (row.kind != "file" || row.bytes != std::to_string(content.size()) || row.hash != mb::sha256_hex(content)) {
        return "file row: " + rel;
      }
    }
    ++count;
  }

  // Inline rows of a version 1 catalogue are not read, which leaves the count short and fails the
  // last comparison.
  if (version == 2) {
    // The CASE turns data of another type or above 65,536 bytes into NULL, so an oversized value
    // is not handed over and the type test below reports it.
    auto packed = prepare(raw, "SELECT path,bytes,hash,CASE WHEN typeof(data)='blob' AND length(data)<=65536 THEN "
                               "data ELSE NULL END FROM inventory WHERE kind='inline'");
    while (sqlite3_step(packed.get()) == SQLITE_ROW) {
      auto const rel = text_at(packed.get(), 0);
      if (!packed_path_owned(*snapshot, rel)) return "packed path: " + rel;
      if (sqlite3_column_type(packed.get(), 3) != SQLITE_BLOB) return "packed data: " + rel;
      std::string const data(static_cast<char const*>(sqlite3_column_blob(packed.get(), 3)),
                             static_cast<std::size_t>(sqlite3_column_bytes(packed.get(), 3)));
      if (text_at(packed.get(), 1) != std::to_string(data.size()) || text_at(packed.get(), 2) != mb::sha256_hex(data)) {
        return "packed row: " + rel;
      }
      auto const on_disk = fs::path(backup) / rel;
      std::error_code error;
      if (fs::symlink_status(on_disk, error).type() != fs::file_type::not_found) return "packed on disk: " + rel;
      if (!fs::is_directory(fs::symlink_status(on_disk.parent_path(), error))) return "packed parent: " + rel;
      ++count;
    }
  }
  // The walk shows that everything on disk has a row, and this shows the reverse. With 12 rows and
  // one copied file deleted, the count stops at 11.
  if (count != rows) return "missing backup file or directory";
  return "";
}

void rewrite_catalogue(std::string const& backup, std::string const& sql, std::uint32_t version) {
  auto const path = backup + "/inventory.sqlite";
  sqlite3* raw = nullptr;
  int const opened = sqlite3_open(path.c_str(), &raw);
  Db db(raw);
  if (opened != SQLITE_OK) throw std::runtime_error("open " + path);
  char* message = nullptr;
  if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied before being freed and the exception can still
    // carry it.
    std::string const text = message == nullptr ? "" : message;
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
  // Counted after the SQL has run, so rows it added or removed are included.
  auto const records = single_integer(raw, "SELECT COUNT(*) FROM inventory");
  // Closes the connection before the file is read back, so the hash covers the finished file.
  db.reset();
  write_snapshot_identity(backup, static_cast<std::uint64_t>(records), version);
}

// SQLite cannot change a CHECK in place, so the table is renamed, created anew and refilled.
// Copying with SELECT * relies on both tables having the same column order. A second call on the
// same backup throws, because mount_points is gone by then.
void rewrite_as_version3(std::string const& backup) {
  rewrite_catalogue(backup,
                    "PRAGMA user_version=3; ALTER TABLE inventory RENAME TO written;"
                    "CREATE TABLE inventory(path TEXT PRIMARY KEY,kind TEXT NOT NULL CHECK(kind IN "
                    "('file','directory','inline','mount')),bytes TEXT NOT NULL,hash TEXT NOT NULL,data BLOB,"
                    "CHECK((kind='inline' AND typeof(data)='blob' AND length(data)<=65536) OR "
                    "(kind<>'inline' AND data IS NULL))) WITHOUT ROWID;"
                    "INSERT INTO inventory SELECT * FROM written;"
                    "INSERT INTO inventory SELECT path,'mount','0','',NULL FROM mount_points;"
                    "DROP TABLE written; DROP TABLE mount_points; VACUUM;",
                    3);
}

// Mount points are not inventory rows in version 2, so the recorded row count stays the same while
// hash and size are renewed.
void rewrite_without_mount_table(std::string const& backup) {
  rewrite_catalogue(backup, "DROP TABLE mount_points; VACUUM;", 2);
}

}  // namespace mb::updates::testing
