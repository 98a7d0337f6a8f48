#include "updates/backup/catalogue_errors.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "core/files.h"
#include "updates/backup/backup_catalogue.h"
#include "updates/backup/restore_room.h"

namespace mb::updates {
namespace {

constexpr std::size_t kCheckReadSize = 32'768;

bool disk_errno(int code) { return code == ENOSPC || code == EIO || code == EROFS; }

std::string database_path(sqlite3* db) {
  char const* name = sqlite3_db_filename(db, "main");
  return name == nullptr ? std::string() : std::string(name);
}

// A disk that cannot take a new file: read-only, or with no space or file
// entry left for the unprivileged; 0 for any other.
int refusing_disk(std::string const& file) {
  auto const slash = file.rfind('/');
  if (slash == std::string::npos) return 0;
  auto const disk = disk_free(file.substr(0, slash + 1));
  if (!disk) return 0;
  if (disk->read_only) return EROFS;
  if (disk->bytes == 0 || disk->out_of_entries()) return ENOSPC;
  return 0;
}

// The OS error behind a failure that the library reports of the disk or
// of a file's call, or 0.
int os_error_of(sqlite3* db) {
  int const code = sqlite3_extended_errcode(db);
  int const system = sqlite3_system_errno(db);
  switch (code & 0xff) {
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_IOERR:
      if (code == SQLITE_IOERR_NOMEM) return 0;
      return system != 0 ? system : EIO;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY: {
      if ((code & 0xff) == SQLITE_CANTOPEN && disk_errno(system)) return system;
      // A journal that cannot be made is tried again read-only, so the
      // error kept may be that second try's; the disk itself is asked.
      if (int const refused = refusing_disk(database_path(db)); refused != 0) return refused;
      return (code & 0xff) == SQLITE_CANTOPEN ? system : 0;
    }
    default:
      return 0;
  }
}

// Once the library has read the catalogue as damaged (its page reads fail
// that way): a plain read of the file that fails now gives the disk's
// error; a file that reads whole and that the library's own check then
// finds sound was read wrong once, a read error that passed (EIO). 0 when
// the catalogue is damaged, or when this cannot tell.
int read_error_behind_damage(std::string const& path) {
  if (path.empty()) return 0;
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return disk_errno(file.error().code) ? file.error().code : 0;
  char buffer[kCheckReadSize];
  while (true) {
    auto got = read_some(file->get(), buffer, sizeof buffer);
    if (!got) return disk_errno(got.error().code) ? got.error().code : 0;
    if (*got == 0) break;
  }
  sqlite3* raw = nullptr;
  int const opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb const db(raw);
  if (!db) return 0;
  if (opened != SQLITE_OK) return os_error_of(db.get());
  sqlite3_stmt* statement_raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &statement_raw, nullptr) != SQLITE_OK) {
    return os_error_of(db.get());
  }
  SqliteStatement const statement(statement_raw);
  int const first = sqlite3_step(statement.get());
  if (first != SQLITE_ROW) return first == SQLITE_DONE ? 0 : os_error_of(db.get());
  auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement.get(), 0));
  bool const sound = text != nullptr && std::string_view(text) == "ok" && sqlite3_step(statement.get()) == SQLITE_DONE;
  return sound ? EIO : 0;
}

}  // namespace

UpdateError inventory_error(std::string_view description) {
  return UpdateError::invalid_metadata("backup inventory: " + std::string(description));
}

UpdateError catalogue_failure(sqlite3* db, std::string_view description) {
  std::string const text = description.empty() ? std::string(sqlite3_errmsg(db)) : std::string(description);
  int code = os_error_of(db);
  int const primary = sqlite3_extended_errcode(db) & 0xff;
  if (code == 0 && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) {
    code = read_error_behind_damage(database_path(db));
  }
  if (code != 0) return UpdateError::io(OsError{code});
  return inventory_error(text);
}

}  // namespace mb::updates
