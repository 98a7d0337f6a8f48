/*
 * Loads and stores the small JSON records that describe active, pending, preparing and trial
 * updates. Reading goes from checks on the folder and file, through a size-limited read, to a
 * strict parse of one whole document. Writing goes the other way: the record becomes pretty text,
 * which is written to a temporary file, synced and renamed over the target. The active and pending
 * readers answer an empty optional when the file is missing, while the other file readers treat
 * that as an error. No state is kept between calls, so each one repeats its checks.
 */
#include "updates/metadata_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/json/json_cursor.h"
#include "core/json/json_writer.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "updates/manifest_json.h"
#include "updates/path_walk.h"
#include "updates/storage.h"

namespace mb::updates {

using json::Cursor;
using json::Field;
using json::Presence;
using json::ReadStatus;
using json::RecordShape;

namespace {

// A name's position in these arrays is the field number that the read callbacks receive. Moving an
// entry means changing the matching switch or comparison too: "boot_id" is at index 4 in
// kTrialFields and is handled by case 4 in parse_trial_pointer.
constexpr Field kPointerFields[] = {{"version"}, {"directory"}, {"manifest"}};
constexpr Field kPendingFields[] = {{"version"}};
constexpr Field kPreparingFields[] = {{"version"}, {"backup"}};
constexpr Field kTrialFields[] = {{"version"},     {"directory"}, {"previous", Presence::optional}, {"backup"},
                                  {"boot_id"},     {"started_unix"}, {"manifest"}};
constexpr RecordShape kPointerShape{"Pointer", kPointerFields};
constexpr RecordShape kPendingShape{"PendingPointer", kPendingFields};
constexpr RecordShape kPreparingShape{"PreparingBackup", kPreparingFields};
constexpr RecordShape kTrialShape{"TrialPointer", kTrialFields};

// Joins a typed read to a status: the value is moved into out on success, and out is left
// untouched on failure.
template <class T>
ReadStatus assign(Result<T, json::ReadError> read, T& out) {
  if (!read) return unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

// Shared by the standalone pointer document and the "previous" member of a trial record, so both
// follow the same field rules.
ReadStatus read_pointer_record(Cursor& c, Pointer& pointer) {
  return c.read_record(kPointerShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(v.read_string(), pointer.version);
      case 1: return assign(v.read_string(), pointer.directory);
      default: return read_signed_manifest(v, pointer.manifest);
    }
  });
}

// One whole document holding one record.
template <class Record, class Reader>
Result<Record, UpdateError> parse_document(std::string_view text, Reader read) {
  Cursor cursor(text);
  // Value initialisation gives an omitted optional member a defined state; a trial without
  // "previous" ends with an empty optional.
  Record record{};
  auto status = read(cursor, record);
  // The end of the document is checked only after a successful record read, so the first error is
  // the one reported.
  if (status) status = cursor.finish();
  if (!status) return unexpected(invalid_metadata_from_json(status.error()));
  return record;
}

using json::PrettyWriter;

// Appending to a string cannot fail, so the writer's status is not read.
std::string render(FunctionRef<void(PrettyWriter&)> body) {
  std::string text;
  auto append = [&](std::string_view piece) -> Result<void, Error> {
    text.append(piece);
    return {};
  };
  PrettyWriter writer(append);
  body(writer);
  return text;
}

// Writes only the object, not a key, so it can stand as a whole document or as the value of
// "previous" after the caller has written that key.
PrettyWriter::Status const& write_pointer_object(PrettyWriter& out, Pointer const& pointer) {
  out.begin_object();
  out.key("version");
  out.string(pointer.version);
  out.key("directory");
  out.string(pointer.directory);
  out.key("manifest");
  write_signed_manifest_pretty(out, pointer.manifest);
  return out.end_object();
}

// The temporary file's name part: the target's name when it is a plain
// UTF-8 name, else "metadata".
std::string temporary_stem(std::string const& path) {
  auto const names = path_names(path);
  // The trailing slash is tested on the path itself. For example, "state/active.json" gives
  // "active.json", while "state/" gives "metadata".
  if (names.empty() || path.ends_with('/')) return "metadata";
  auto const name = names.back();
  if (name == ".." || !is_valid_utf8(name)) return "metadata";
  return std::string(name);
}

}  // namespace

UpdateError invalid_metadata_from_json(json::ReadError const& error) {
  return UpdateError::invalid_metadata(error.text());
}

// Input over the cap is an error rather than a shortened result, so callers never parse a
// truncated document.
Result<std::string, UpdateError> read_bounded_file(Fd const& file, std::size_t cap) {
  auto read = read_bounded(file.get(), cap);
  if (!read) return unexpected(UpdateError::io(read.error()));
  if (read->exceeded) return unexpected(UpdateError::invalid_metadata("input exceeds bound"));
  return std::move(read->bytes);
}

// Compares the size three times: by path, on the open descriptor, and by bytes read. If the path
// reports 400 bytes, an opened file of 412 is refused, and so is one that still reports 400 but
// yields only 390.
Result<std::string, UpdateError> read_pointer_file_bytes(std::string const& path) {
  auto parent = metadata_parent(path);
  if (!parent) return unexpected(std::move(parent).error());
  // The result is not kept; the call stands here for its checks on the parent folder.
  MB_TRY(open_metadata_dir(*parent));
  auto status = link_status(path);
  if (!status) return unexpected(UpdateError::io(status.error()));
  // The cast makes the comparison unsigned, so a negative size would become a huge value and be
  // refused as well.
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) > kPointerFileCap)
    return unexpected(UpdateError::invalid_metadata("invalid pointer file"));
  // Non-blocking: a FIFO swapped in after the status call must not hang us.
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return unexpected(UpdateError::io(file.error()));
  // This status belongs to the file actually opened, whereas the earlier one describes whatever
  // the path named at that moment.
  auto opened = fd_status(file->get());
  if (!opened) return unexpected(UpdateError::io(opened.error()));
  if (!S_ISREG(opened->st_mode) || opened->st_size != status->st_size)
    return unexpected(UpdateError::invalid_metadata("pointer changed while opening"));
  // The cap is applied again because the file can still grow after its size was checked.
  auto bytes = read_bounded_file(*file, kPointerFileCap);
  if (!bytes) return unexpected(std::move(bytes).error());
  if (bytes->size() != static_cast<std::uint64_t>(status->st_size))
    return unexpected(UpdateError::invalid_metadata("pointer changed while reading"));
  return std::move(*bytes);
}

Result<Pointer, UpdateError> parse_pointer(std::string_view text) {
  return parse_document<Pointer>(text, read_pointer_record);
}

Result<PendingPointer, UpdateError> parse_pending_pointer(std::string_view text) {
  return parse_document<PendingPointer>(text, [](Cursor& c, PendingPointer& pending) {
    // The field number is ignored because the shape has a single field.
    return c.read_record(kPendingShape, [&](std::size_t, Cursor& v) { return assign(v.read_string(), pending.version); });
  });
}

Result<PreparingBackup, UpdateError> parse_preparing_backup(std::string_view text) {
  return parse_document<PreparingBackup>(text, [](Cursor& c, PreparingBackup& preparing) {
    return c.read_record(kPreparingShape, [&](std::size_t field, Cursor& v) {
      return assign(v.read_string(), field == 0 ? preparing.version : preparing.backup);
    });
  });
}

Result<TrialPointer, UpdateError> parse_trial_pointer(std::string_view text) {
  return parse_document<TrialPointer>(text, [](Cursor& c, TrialPointer& trial) {
    return c.read_record(kTrialShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
      switch (field) {
        case 0: return assign(v.read_string(), trial.version);
        case 1: return assign(v.read_string(), trial.directory);
        case 2: {
          // Null and an absent member both mean that there is no previous pointer. Any other value
          // is read from the same cursor as a full pointer record.
          auto is_null = v.read_null();
          if (!is_null) return unexpected(std::move(is_null).error());
          if (*is_null) {
            trial.previous.reset();
            return {};
          }
          // Filled as a local first, so a failed read leaves trial.previous as it was.
          Pointer previous;
          MB_TRY(read_pointer_record(v, previous));
          trial.previous = std::move(previous);
          return {};
        }
        case 3: return assign(v.read_string(), trial.backup);
        case 4: return assign(v.read_string(), trial.boot_id);
        case 5: return assign(v.read_u64(), trial.started_unix);
        default: return read_signed_manifest(v, trial.manifest);
      }
    });
  });
}

// A missing file is an I/O error here, unlike in the optional readers below.
Result<TrialPointer, UpdateError> read_trial_pointer(std::string const& path) {
  auto bytes = read_pointer_file_bytes(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return parse_trial_pointer(*bytes);
}

// Also does the reading for read_active_pointer, since staged and active pointers have the same
// format.
Result<Pointer, UpdateError> read_staged_pointer(std::string const& path) {
  auto bytes = read_pointer_file_bytes(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return parse_pointer(*bytes);
}

Result<PreparingBackup, UpdateError> read_preparing_backup(std::string const& path) {
  auto bytes = read_pointer_file_bytes(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return parse_preparing_backup(*bytes);
}

namespace {

// The folder checks and status query that open the optional readers: true
// when the file exists.
Result<bool, UpdateError> pointer_exists(std::string const& path) {
  auto parent = metadata_parent(path);
  if (!parent) return unexpected(std::move(parent).error());
  MB_TRY(open_metadata_dir(*parent));
  auto status = link_status(path);
  // Anything found at the path counts as existing, even a folder; read_pointer_file_bytes then
  // refuses what is not a regular file.
  if (status) return true;
  // Only ENOENT means absent. A failure such as denied permission is returned as an error, so it
  // cannot pass for "no pointer".
  if (status.error().code == ENOENT) return false;
  return unexpected(UpdateError::io(status.error()));
}

}  // namespace

Result<std::optional<Pointer>, UpdateError> read_active_pointer(std::string const& path) {
  auto exists = pointer_exists(path);
  if (!exists) return unexpected(std::move(exists).error());
  if (!*exists) return std::optional<Pointer>();
  // The file is looked up afresh here, so one removed since the existence check gives an I/O
  // error, not an empty result.
  auto pointer = read_staged_pointer(path);
  if (!pointer) return unexpected(std::move(pointer).error());
  return std::optional<Pointer>(std::move(*pointer));
}

Result<std::optional<PendingPointer>, UpdateError> read_pending_pointer(std::string const& path) {
  auto exists = pointer_exists(path);
  if (!exists) return unexpected(std::move(exists).error());
  if (!*exists) return std::optional<PendingPointer>();
  auto bytes = read_pointer_file_bytes(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto pending = parse_pending_pointer(*bytes);
  if (!pending) return unexpected(std::move(pending).error());
  return std::optional<PendingPointer>(std::move(*pending));
}

// The final line feed is not added here but by write_metadata_atomically, as for the other pretty
// forms.
std::string pointer_pretty(Pointer const& pointer) {
  return render([&](PrettyWriter& out) { write_pointer_object(out, pointer); });
}

std::string pending_pointer_pretty(PendingPointer const& pending) {
  return render([&](PrettyWriter& out) {
    out.begin_object();
    out.key("version");
    out.string(pending.version);
    out.end_object();
  });
}

std::string preparing_backup_pretty(PreparingBackup const& preparing) {
  return render([&](PrettyWriter& out) {
    out.begin_object();
    out.key("version");
    out.string(preparing.version);
    out.key("backup");
    out.string(preparing.backup);
    out.end_object();
  });
}

std::string trial_pointer_pretty(TrialPointer const& trial) {
  return render([&](PrettyWriter& out) {
    out.begin_object();
    out.key("version");
    out.string(trial.version);
    out.key("directory");
    out.string(trial.directory);
    out.key("previous");
    // The key is already written, so a missing pointer must still produce a value; the null is
    // what parse_trial_pointer reads back as empty.
    trial.previous ? write_pointer_object(out, *trial.previous) : out.null();
    out.key("backup");
    out.string(trial.backup);
    out.key("boot_id");
    out.string(trial.boot_id);
    out.key("started_unix");
    out.unsigned_integer(trial.started_unix);
    out.key("manifest");
    write_signed_manifest_pretty(out, trial.manifest);
    out.end_object();
  });
}

namespace {

// True when the regular file at `path` holds `pretty` and a final line
// feed; a file that cannot be read counts as different.
bool holds_text(std::string const& path, std::string_view pretty) {
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return false;
  auto status = fd_status(file->get());
  if (!status || !S_ISREG(status->st_mode)) return false;
  // The limit is the exact expected length: for 120 bytes of text the file must hold 121, the last
  // being the line feed. A longer file sets exceeded, and a shorter one fails the size test before
  // its bytes are compared.
  auto read = read_bounded(file->get(), pretty.size() + 1);
  if (!read || read->exceeded || read->bytes.size() != pretty.size() + 1) return false;
  return std::string_view(read->bytes).substr(0, pretty.size()) == pretty && read->bytes.back() == '\n';
}

}  // namespace

// Replaces the file in one step, so a reader of the path finds either the old content or the
// complete new content. The text is given without its final line feed, which is added here.
// Success also covers the case where nothing was written because the content already matched.
Result<void, UpdateError> write_metadata_atomically(std::string const& path, std::string_view pretty) {
  auto parent = metadata_parent(path);
  if (!parent) return unexpected(std::move(parent).error());
  MB_TRY(open_metadata_dir(*parent));
  auto target = link_status(path);
  // A missing target is normal for a first write; any other status failure stops before a
  // temporary file is created.
  if (!target && target.error().code != ENOENT) return unexpected(UpdateError::io(target.error()));
  if (target && !S_ISREG(target->st_mode))
    return unexpected(UpdateError::invalid_metadata("unsafe metadata destination"));
  // A file that already holds these bytes is left as it is: rewriting it
  // would need room that a full disk may not have (a rollback rewrites the
  // active pointer that the trial never replaced).
  if (target && static_cast<std::uint64_t>(target->st_size) == pretty.size() + 1 && holds_text(path, pretty)) return {};

  auto uuid = new_uuid_v4();
  if (!uuid) return unexpected(UpdateError::io(uuid.error()));
  // The temporary file is placed beside the target because rename cannot cross file systems. For
  // "active.json" its name is ".active.json.", then the UUID, then ".tmp".
  auto const temporary = join_path(*parent, "." + temporary_stem(path) + "." + *uuid + ".tmp");
  // rename and unlink take C strings, which end at the first NUL, so a name containing one would
  // make them act on a different path.
  if (temporary.find('\0') != std::string::npos)
    return unexpected(UpdateError::io(OsError{0, "file name contained an unexpected NUL byte"}));
  // O_EXCL makes the open fail if the name already exists instead of reusing that file. The mode
  // 0666 is narrowed by the process umask.
  auto file = open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return unexpected(UpdateError::io(file.error()));

  // Run at once as a lambda so that every failure passes through the single cleanup below. The
  // sync must come before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  auto const written = [&]() -> Result<void, UpdateError> {
    if (auto body = write_all(file->get(), pretty); !body) return unexpected(UpdateError::io(body.error()));
    if (auto end = write_all(file->get(), "\n"); !end) return unexpected(UpdateError::io(end.error()));
    if (auto synced = sync_file(file->get()); !synced) return unexpected(UpdateError::io(synced.error()));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return unexpected(UpdateError::io(last_os_error()));
    return {};
  }();
  file->reset();
  if (!written) {
    ::unlink(temporary.c_str());
    // The rename is the last step that can fail in the lambda, so at this point the target still
    // has its old content. The unlink result is ignored to keep the original error.
    return written;
  }
  // The new directory entry is sure to survive a crash only once the folder is synced. An error
  // from this step is returned although the new file is already in place.
  return sync_directory(*parent);
}

Result<void, UpdateError> write_trial_pointer(std::string const& path, TrialPointer const& trial) {
  return write_metadata_atomically(path, trial_pointer_pretty(trial));
}

Result<void, UpdateError> write_active_pointer(std::string const& path, Pointer const& pointer) {
  return write_metadata_atomically(path, pointer_pretty(pointer));
}

Result<void, UpdateError> write_preparing_backup(std::string const& path, PreparingBackup const& preparing) {
  return write_metadata_atomically(path, preparing_backup_pretty(preparing));
}

// Builds the notice as a JSON value instead of using render, but stores it through the same atomic
// write, so repeating an identical notice leaves the file as it is.
Result<void, UpdateError> write_deferred_update(std::string const& path, std::string_view message,
                                                std::string_view version) {
  json::Value const notice = json::Object{{"message", message}, {"version", version}};
  std::string text;
  json::append_pretty(notice, text);
  return write_metadata_atomically(path, text);
}

}  // namespace mb::updates
