/*
 * Converts a profile snapshot between its JSON text and ProfileSnapshot. Reading goes down through
 * one Cursor, from the top record to the entries, each entry's variant and its files, and the
 * record callbacks get a member's position in the field tables, not its name. The tables and the
 * position tests in the callbacks therefore have to change together, and so do the names that
 * write_entry and write_snapshot spell out again. A fault passes up as a ReadError until
 * parse_profile_snapshot turns it into the update error.
 */
#include "updates/backup/snapshot.h"

#include <array>

#include "core/json/json_cursor.h"
#include "core/json/json_writer.h"

namespace mb::updates {
namespace {

using json::Cursor;
using json::Field;
using json::Presence;
using json::ReadError;
using json::ReadStatus;
using json::RecordShape;

// The order in these tables is a contract: position 0 in a callback is the first name here. A
// defaulted member may be left out; the target then keeps its initial value, no catalogue or
// kFirstCatalogueVersion.
constexpr Field kSnapshotFields[] = {{"entries"}, {"catalog", Presence::defaulted}};
constexpr Field kCatalogFields[] = {{"sha256"}, {"bytes"}, {"records"}, {"version", Presence::defaulted}};
constexpr Field kSnapshotFileFields[] = {{"sha256"}, {"bytes"}};
constexpr Field kFileEntryFields[] = {{"sha256"}, {"bytes"}};
constexpr Field kDirectoryEntryFields[] = {{"files"}, {"directories"}};

constexpr RecordShape kSnapshotShape{"ProfileSnapshot", kSnapshotFields};
constexpr RecordShape kCatalogShape{"Catalog", kCatalogFields};
constexpr RecordShape kSnapshotFileShape{"SnapshotFile", kSnapshotFileFields};
// Has to stay in the order of SnapshotEntry's alternatives: read_entry compares the position found
// here with entry.index(), so `directory` must be 1 in both.
constexpr RecordShape kEntryVariants[] = {
    {"file", kFileEntryFields},
    {"directory", kDirectoryEntryFields},
    {"indexeddirectory", {}},
};
constexpr json::TaggedShape kEntryShape{"SnapshotEntry", "kind", kEntryVariants};
// Names of the variants in the expectation of a short array form.
constexpr std::string_view kVariantStructNames[] = {"File", "Directory", "IndexedDirectory"};

template <class T>
ReadStatus assign(Result<T, ReadError> read, T& target) {
  if (!read) return unexpected(std::move(read).error());
  target = std::move(*read);
  return {};
}

// The first byte of the next value, or 0 at the end of the text.
char peek(Cursor const& cursor) {
  // Searches with an index of its own, so the cursor stays where it is and the value is still to
  // be read.
  auto const text = cursor.text();
  for (auto i = cursor.offset(); i < text.size(); ++i) {
    char const c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

ReadStatus read_snapshot_file(Cursor& cursor, SnapshotFile& file) {
  return cursor.read_record(kSnapshotFileShape, [&](std::size_t field, Cursor& c) -> ReadStatus {
    if (field == 0) return assign(c.read_string(), file.sha256);
    return assign(c.read_u64(), file.bytes);
  });
}

// The path is a view, so the map gets a string of its own. Of a path that arrives twice the later
// record stays.
ReadStatus read_directory_files(Cursor& cursor, std::map<std::string, SnapshotFile>& files) {
  return cursor.read_map([&](std::string_view path, Cursor& c) -> ReadStatus {
    SnapshotFile file;
    if (auto read = read_snapshot_file(c, file); !read) return read;
    files.insert_or_assign(std::string(path), std::move(file));
    return {};
  });
}

// The set also sorts: the paths are written back in byte order, whatever their order in the text.
ReadStatus read_directory_list(Cursor& cursor, std::set<std::string>& directories) {
  return cursor.read_array([&](Cursor& c) -> ReadStatus {
    std::string path;
    if (auto read = assign(c.read_string(), path); !read) return read;
    directories.insert(std::move(path));
    return {};
  });
}

// One member of a variant, by declared position.
ReadStatus read_variant_field(std::size_t variant, std::size_t field, Cursor& c, SnapshotEntry& entry) {
  // std::get throws when `entry` holds another alternative, so the caller has to put the matching
  // empty variant in place first. Variant 2 has no members and doesn't get here.
  if (variant == 0) {
    auto& file = std::get<FileSnapshot>(entry);
    if (field == 0) return assign(c.read_string(), file.sha256);
    return assign(c.read_u64(), file.bytes);
  }
  auto& directory = std::get<DirectorySnapshot>(entry);
  if (field == 0) return read_directory_files(c, directory.files);
  return read_directory_list(c, directory.directories);
}

SnapshotEntry empty_variant(std::size_t variant) {
  if (variant == 0) return FileSnapshot{};
  if (variant == 1) return DirectorySnapshot{};
  return IndexedDirectorySnapshot{};
}

std::string unknown_variant(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected one of `file`, `directory`, `indexeddirectory`";
}

// [tag, values...]: the tag first, then the variant's members in order.
Result<SnapshotEntry, ReadError> read_entry_array(Cursor& cursor) {
  SnapshotEntry entry;
  std::size_t variant = 0;
  std::size_t index = 0;
  auto read = cursor.read_array([&](Cursor& c) -> ReadStatus {
    std::size_t const position = index++;
    if (position == 0) {
      auto tag = c.read_str();
      if (!tag) return unexpected(std::move(tag).error());
      // Without a match the loop ends with `variant` one past the last position, which the check
      // below tests.
      for (variant = 0; variant < std::size(kEntryVariants); ++variant) {
        if (kEntryVariants[variant].name == *tag) break;
      }
      if (variant == std::size(kEntryVariants)) return unexpected(c.error(unknown_variant(*tag)));
      entry = empty_variant(variant);
      return {};
    }
    if (position - 1 < kEntryVariants[variant].fields.size()) {
      return read_variant_field(variant, position - 1, c, entry);
    }
    // A surplus value is skipped but stays counted in `index`, so that the error can give the full
    // length: ["file", "ab", 5, 7] reads two members, skips 7 and fails with 3 values where 2 are
    // wanted.
    return c.skip();
  });
  if (!read) return unexpected(std::move(read).error());
  if (index == 0) return unexpected(cursor.error("missing field `kind`"));
  std::size_t const values = index - 1;
  std::size_t const wanted = kEntryVariants[variant].fields.size();
  // For ["file", "ab"], `index` is 2, `values` 1 and `wanted` 2: the entry is refused rather than
  // left with 0 bytes.
  if (values < wanted) {
    return unexpected(cursor.error("invalid length " + std::to_string(values) +
                                   ", expected struct variant SnapshotEntry::" +
                                   std::string(kVariantStructNames[variant]) + " with " +
                                   std::to_string(wanted) + " elements"));
  }
  if (values > wanted) {
    return unexpected(cursor.error("invalid length " + std::to_string(values) + ", expected " +
                                   std::to_string(wanted) + (wanted == 1 ? " element" : " elements") +
                                   " in sequence"));
  }
  return entry;
}

Result<SnapshotEntry, ReadError> read_entry(Cursor& cursor) {
  if (peek(cursor) == '[') return read_entry_array(cursor);
  SnapshotEntry entry;
  auto variant = cursor.read_tagged(kEntryShape, [&](std::size_t v, std::size_t field, Cursor& c) -> ReadStatus {
    // Changed only when it differs: a fresh variant for every member would wipe the ones read
    // before.
    if (entry.index() != v) entry = empty_variant(v);
    return read_variant_field(v, field, c, entry);
  });
  if (!variant) return unexpected(std::move(variant).error());
  // A variant without members runs no callback, so for `indexeddirectory` the entry is still the
  // initial FileSnapshot here.
  if (entry.index() != *variant) entry = empty_variant(*variant);
  return entry;
}

ReadStatus read_catalog(Cursor& cursor, std::optional<Catalog>& target) {
  auto is_null = cursor.read_null();
  if (!is_null) return unexpected(std::move(is_null).error());
  // null leaves `target` empty, the same as a member that is absent.
  if (*is_null) return {};
  Catalog catalog;
  auto read = cursor.read_record(kCatalogShape, [&](std::size_t field, Cursor& c) -> ReadStatus {
    switch (field) {
      case 0: return assign(c.read_string(), catalog.sha256);
      case 1: return assign(c.read_u64(), catalog.bytes);
      case 2: return assign(c.read_u64(), catalog.records);
      default: return assign(c.read_u32(), catalog.version);
    }
  });
  if (!read) return read;
  // Set only once the whole record is read, so a failed read leaves no half-filled catalogue
  // behind.
  target = std::move(catalog);
  return {};
}

ReadStatus read_entries(Cursor& cursor, std::map<std::string, std::optional<SnapshotEntry>>& entries) {
  return cursor.read_map([&](std::string_view name, Cursor& c) -> ReadStatus {
    auto is_null = c.read_null();
    if (!is_null) return unexpected(std::move(is_null).error());
    // null isn't the same as a missing name: a null entry is kept, and the restore clears what the
    // profile holds there, while it leaves a missing name alone.
    if (*is_null) {
      entries.insert_or_assign(std::string(name), std::nullopt);
      return {};
    }
    auto entry = read_entry(c);
    if (!entry) return unexpected(std::move(entry).error());
    entries.insert_or_assign(std::string(name), std::move(*entry));
    return {};
  });
}

using Status = json::PrettyWriter::Status;

// Maps and sets run in byte order, so equal entries give equal text.
Status const& write_entry(json::PrettyWriter& out, SnapshotEntry const& entry) {
  out.begin_object();
  if (auto const* file = std::get_if<FileSnapshot>(&entry)) {
    out.key("kind");
    out.string("file");
    out.key("sha256");
    out.string(file->sha256);
    out.key("bytes");
    out.unsigned_integer(file->bytes);
  } else if (auto const* directory = std::get_if<DirectorySnapshot>(&entry)) {
    out.key("kind");
    out.string("directory");
    out.key("files");
    out.begin_object();
    for (auto const& [path, record] : directory->files) {
      out.key(path);
      out.begin_object();
      out.key("sha256");
      out.string(record.sha256);
      out.key("bytes");
      out.unsigned_integer(record.bytes);
      out.end_object();
    }
    out.end_object();
    out.key("directories");
    out.begin_array();
    for (auto const& path : directory->directories) out.string(path);
    out.end_array();
  } else {
    out.key("kind");
    out.string("indexeddirectory");
  }
  return out.end_object();
}

Status const& write_snapshot(json::PrettyWriter& out, ProfileSnapshot const& snapshot) {
  out.begin_object();
  out.key("entries");
  out.begin_object();
  for (auto const& [name, entry] : snapshot.entries) {
    out.key(name);
    entry ? write_entry(out, *entry) : out.null();
  }
  out.end_object();
  // Written even without a catalogue, as null, which read_catalog takes back as none.
  out.key("catalog");
  if (auto const& catalog = snapshot.catalog) {
    out.begin_object();
    out.key("sha256");
    out.string(catalog->sha256);
    out.key("bytes");
    out.unsigned_integer(catalog->bytes);
    out.key("records");
    out.unsigned_integer(catalog->records);
    out.key("version");
    out.unsigned_integer(catalog->version);
    out.end_object();
  } else {
    out.null();
  }
  return out.end_object();
}

}  // namespace

Result<ProfileSnapshot, UpdateError> parse_profile_snapshot(std::string_view text) {
  ProfileSnapshot snapshot;
  Cursor cursor(text);
  auto read = cursor.read_record(kSnapshotShape, [&](std::size_t field, Cursor& c) -> ReadStatus {
    if (field == 0) return read_entries(c, snapshot.entries);
    return read_catalog(c, snapshot.catalog);
  });
  // Runs only when the record was read, so the first fault is the one reported.
  if (read) read = cursor.finish();
  if (!read) return unexpected(UpdateError::invalid_metadata(read.error().text()));
  return snapshot;
}

std::string profile_snapshot_pretty(ProfileSnapshot const& snapshot) {
  std::string text;
  auto append = [&](std::string_view piece) -> Result<void, Error> {
    text += piece;
    return {};
  };
  json::PrettyWriter out(append);  // keeps a reference: `append` must outlive it
  // The text goes to memory, so no piece of it can fail.
  write_snapshot(out, snapshot);
  return text;
}

}  // namespace mb::updates
