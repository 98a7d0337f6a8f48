/*
 * Converts manifests between JSON and the records of manifest.h: readers driven by a cursor, a
 * json::Value view, and pretty text. Each reader passes a shape to the cursor and is called back
 * with a field's position in that shape's table, so tables and switches must change together. A
 * failed read hands its error up through the enclosing readers. The view and the pretty text leave
 * out or null the same members, but the text follows the declared order and the view the byte
 * order of json::Object. A new manifest member therefore needs a table row, a switch case, a line
 * in the view and one in the writer.
 */
#include "updates/manifest_json.h"

#include <string>

namespace mb::updates {

using json::Cursor;
using json::Field;
using json::Presence;
using json::ReadError;
using json::ReadStatus;
using json::RecordShape;

namespace {

// A row's position is the number the reader's switch receives: here "sha256" is 0, "bytes" 1 and
// "executable" 2. Moving a row without its case would send values to the wrong member.
constexpr Field kFileRecordFields[] = {{"sha256"}, {"bytes"}, {"executable", Presence::defaulted}};
constexpr Field kPayloadGroupFields[] = {{"frontend"}, {"data"}, {"skills"}, {"agent", Presence::defaulted}};
constexpr Field kArchiveFields[] = {{"file"}, {"sha256"}, {"bytes"}};
constexpr Field kDeltaRecordFields[] = {{"base_sha256", Presence::defaulted},
                                        {"base_bytes", Presence::defaulted},
                                        {"target_sha256"},
                                        {"target_bytes"},
                                        {"operations"}};
constexpr Field kCopyFields[] = {{"offset"}, {"length"}};
constexpr Field kLiteralFields[] = {{"chunk"}, {"offset"}, {"length"}};
constexpr Field kDeltaBaseFields[] = {{"version"}, {"inventory_sha256"}};
constexpr Field kDeltaChunkFields[] = {{"sha256"}, {"bytes"}};
constexpr Field kDeltaArchiveFields[] = {{"base"}, {"archive"}, {"chunks"}};
// Rows count from 0 across the lines: "schema" is 0, "files" 9, "deltas" 11 and "notes" 14. The
// spelling is the JSON name, partly camel case and partly with underscores, and must match the
// view and the writer.
constexpr Field kManifestFields[] = {
    {"schema"},       {"kind"},        {"version"},
    {"runtimeFamily"}, {"hostProtocol"}, {"dataSchema"},
    {"platform"},     {"architecture"}, {"payload"},
    {"files"},        {"archive", Presence::optional}, {"deltas", Presence::defaulted},
    {"delta_archive", Presence::optional}, {"deltaOnly", Presence::defaulted}, {"notes", Presence::optional}};
constexpr Field kSignedManifestFields[] = {{"payload"}, {"signature"}};

constexpr RecordShape kFileRecordShape{"FileRecord", kFileRecordFields};
constexpr RecordShape kPayloadGroupsShape{"PayloadGroups", kPayloadGroupFields};
constexpr RecordShape kArchiveShape{"ArchiveRecord", kArchiveFields};
constexpr RecordShape kDeltaRecordShape{"DeltaRecord", kDeltaRecordFields};
// The order gives "copy" the number 0 and "literal" 1, which read_delta_operation relies on.
constexpr RecordShape kOperationVariants[] = {{"copy", kCopyFields}, {"literal", kLiteralFields}};
constexpr json::TaggedShape kOperationShape{"DeltaOperation", "kind", kOperationVariants};
constexpr RecordShape kDeltaBaseShape{"DeltaBaseRecord", kDeltaBaseFields};
constexpr RecordShape kDeltaChunkShape{"DeltaChunkRecord", kDeltaChunkFields};
constexpr RecordShape kDeltaArchiveShape{"DeltaArchiveMetadata", kDeltaArchiveFields};
constexpr RecordShape kManifestShape{"Manifest", kManifestFields};
constexpr RecordShape kSignedManifestShape{"SignedManifest", kSignedManifestFields};

// Moves a successful read into place; on an error the target keeps its old value.
template <class T>
ReadStatus assign(Result<T, ReadError> read, T& out) {
  if (!read) return unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

// The type of the target picks the overload, so changing a member's type in manifest.h also
// changes which cursor read is used for it.
ReadStatus get(Cursor& c, std::string& out) { return assign(c.read_string(), out); }
ReadStatus get(Cursor& c, std::uint64_t& out) { return assign(c.read_u64(), out); }
ReadStatus get(Cursor& c, std::uint32_t& out) { return assign(c.read_u32(), out); }
ReadStatus get(Cursor& c, bool& out) { return assign(c.read_bool(), out); }

// Null or the value: both "absent or null" members and defaulted ones whose
// null means none.
template <class T, class Reader>
ReadStatus get_nullable(Cursor& c, std::optional<T>& out, Reader read) {
  // There are three outcomes: an error, a null that was found, or no null, in which case the value
  // is still to be read.
  auto is_null = c.read_null();
  if (!is_null) return unexpected(std::move(is_null).error());
  if (*is_null) {
    out.reset();
    return {};
  }
  // Reading into a local first means that a failure inside the value leaves the caller's optional
  // as it was.
  T value{};
  MB_TRY(read(c, value));
  out = std::move(value);
  return {};
}

ReadStatus get_nullable_string(Cursor& c, std::optional<std::string>& out) {
  return get_nullable(c, out, [](Cursor& inner, std::string& value) { return get(inner, value); });
}

ReadStatus get_string_list(Cursor& c, std::vector<std::string>& out) {
  // Earlier contents are dropped first, so the list holds this array alone. If an element fails,
  // those before it stay in the list, and the caller must go by the returned status.
  out.clear();
  return c.read_array([&](Cursor& element) -> ReadStatus {
    std::string text;
    MB_TRY(get(element, text));
    out.push_back(std::move(text));
    return {};
  });
}

template <class Record, class Reader>
ReadStatus get_map(Cursor& c, std::map<std::string, Record>& out, Reader read) {
  out.clear();
  return c.read_map([&](std::string_view key, Cursor& value) -> ReadStatus {
    // A fresh record for each entry keeps defaults from leaking: an entry without "executable"
    // gets false even when the entry before it said true.
    Record record{};
    MB_TRY(read(value, record));
    // The key arrives as a view and is copied, since the map has to own its keys.
    out.insert_or_assign(std::string(key), std::move(record));
    return {};
  });
}

ReadStatus read_payload_groups(Cursor& c, PayloadGroups& groups) {
  return c.read_record(kPayloadGroupsShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      case 0: return get_string_list(v, groups.frontend);
      case 1: return get_string_list(v, groups.data);
      case 2: return get_string_list(v, groups.skills);
      // In these switches the default case stands for the table's last row. A row added to the
      // table needs its own case, or it would be read as that last member.
      default: return get_nullable_string(v, groups.agent);
    }
  });
}

// Peeks past JSON whitespace without moving the cursor, so the reader chosen afterwards still
// starts at the value. At the end of the text it returns a zero character, which is no opening
// bracket.
char next_significant(Cursor const& c) {
  auto const text = c.text();
  for (auto i = c.offset(); i < text.size(); ++i) {
    char const ch = text[i];
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return ch;
  }
  return '\0';
}

// The array form of an operation: the tag, then the variant's values.
ReadStatus read_operation_array(Cursor& c, DeltaOperation& operation) {
  // The index counts elements including the tag, so ["literal", "ab", 0, 16] ends at 4 with three
  // values. The variant stays -1 until the tag is read.
  std::size_t index = 0;
  int variant = -1;
  CopyOperation copy;
  LiteralOperation literal;
  MB_TRY(c.read_array([&](Cursor& element) -> ReadStatus {
    // The tag must come first here, because the meaning of each later position depends on it.
    auto const position = index++;
    if (position == 0) {
      auto tag = element.read_str();
      if (!tag) return unexpected(std::move(tag).error());
      if (*tag == "copy") {
        variant = 0;
      } else if (*tag == "literal") {
        variant = 1;
      } else {
        return unexpected(element.error("unknown variant `" + std::string(*tag) + "`, expected `copy` or `literal`"));
      }
      return {};
    }
    if (variant == 0) {
      if (position == 1) return get(element, copy.offset);
      if (position == 2) return get(element, copy.length);
    } else {
      if (position == 1) return get(element, literal.chunk);
      if (position == 2) return get(element, literal.offset);
      if (position == 3) return get(element, literal.length);
    }
    // Reached by a value too many: ["copy", 0, 5, 7] fails at position 3, and a literal would fail
    // at position 4.
    return unexpected(element.error("trailing characters"));
  }));
  // An empty array leaves the variant at -1, which the code below would otherwise take for a
  // literal.
  if (index == 0) return unexpected(c.error("invalid length 0, expected internally tagged enum DeltaOperation"));
  std::size_t const wanted = variant == 0 ? 2 : 3;
  // Surplus values were refused in the loop, so just a shortage is left to catch. ["copy", 5] ends
  // with index 2, which is one value where two are wanted.
  if (index - 1 < wanted) {
    return unexpected(c.error("invalid length " + std::to_string(index - 1) + ", expected struct variant " +
                              (variant == 0 ? "copy" : "literal") + " with " + std::to_string(wanted) +
                              " elements"));
  }
  // The result is stored at the very end, so a failed read leaves the caller's operation
  // unchanged.
  if (variant == 0) {
    operation = copy;
  } else {
    operation = std::move(literal);
  }
  return {};
}

ReadStatus read_delta_record(Cursor& c, DeltaRecord& delta) {
  return c.read_record(kDeltaRecordShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      // Each base member may be missing or null independently of the other. That they form a pair
      // is a rule of delta_shape_ok, not of the reader.
      case 0: return get_nullable_string(v, delta.base_sha256);
      case 1: return get_nullable(v, delta.base_bytes, [](Cursor& inner, std::uint64_t& n) { return get(inner, n); });
      case 2: return get(v, delta.target_sha256);
      case 3: return get(v, delta.target_bytes);
      default:
        delta.operations.clear();
        return v.read_array([&](Cursor& element) -> ReadStatus {
          DeltaOperation operation;
          // The form is chosen anew for each element, so one list may mix operations written as
          // objects and as arrays.
          MB_TRY(read_delta_operation(element, operation));
          delta.operations.push_back(std::move(operation));
          return {};
        });
    }
  });
}

ReadStatus read_delta_archive(Cursor& c, DeltaArchiveMetadata& archive) {
  return c.read_record(kDeltaArchiveShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      case 0:
        return v.read_record(kDeltaBaseShape, [&](std::size_t f, Cursor& b) -> ReadStatus {
          // Both members are strings, so the field number merely selects the target: 0 is the
          // version, 1 the inventory digest.
          return get(b, f == 0 ? archive.base.version : archive.base.inventory_sha256);
        });
      case 1: return read_archive_record(v, archive.archive);
      default:
        // The map key and the record's own "sha256" are both kept as read; check_delta_metadata
        // later demands that they match.
        return get_map(v, archive.chunks, [](Cursor& inner, DeltaChunkRecord& chunk) {
          return inner.read_record(kDeltaChunkShape, [&](std::size_t f, Cursor& m) -> ReadStatus {
            return f == 0 ? get(m, chunk.sha256) : get(m, chunk.bytes);
          });
        });
    }
  });
}

}  // namespace

ReadStatus read_file_record(Cursor& cursor, FileRecord& record) {
  return cursor.read_record(kFileRecordShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      case 0: return get(v, record.sha256);
      case 1: return get(v, record.bytes);
      default: return get(v, record.executable);
    }
  });
}

ReadStatus read_file_map(Cursor& cursor, FileMap& files) { return get_map(cursor, files, read_file_record); }

ReadStatus read_archive_record(Cursor& cursor, ArchiveRecord& archive) {
  return cursor.read_record(kArchiveShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      case 0: return get(v, archive.file);
      case 1: return get(v, archive.sha256);
      default: return get(v, archive.bytes);
    }
  });
}

ReadStatus read_delta_operation(Cursor& cursor, DeltaOperation& operation) {
  // An operation may be an object with a "kind" or an array led by its tag. Both forms end in the
  // same DeltaOperation, so later code cannot tell them apart.
  if (next_significant(cursor) == '[') return read_operation_array(cursor, operation);
  CopyOperation copy;
  LiteralOperation literal;
  // The first number is the row in kOperationVariants, the second the row in that variant's own
  // table. For a copy, "offset" arrives as 0, 0 and "length" as 0, 1.
  auto variant = cursor.read_tagged(kOperationShape, [&](std::size_t which, std::size_t field, Cursor& v) -> ReadStatus {
    if (which == 0) return get(v, field == 0 ? copy.offset : copy.length);
    switch (field) {
      case 0: return get(v, literal.chunk);
      case 1: return get(v, literal.offset);
      default: return get(v, literal.length);
    }
  });
  // Both locals exist during the read, but one of them is filled; the returned variant number says
  // which to keep.
  if (!variant) return unexpected(std::move(variant).error());
  if (*variant == 0) {
    operation = copy;
  } else {
    operation = std::move(literal);
  }
  return {};
}

ReadStatus read_manifest(Cursor& cursor, Manifest& m) {
  return cursor.read_record(kManifestShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      case 0: return get(v, m.schema);
      case 1: return get(v, m.kind);
      case 2: return get(v, m.version);
      case 3: return get(v, m.runtime_family);
      case 4: return get(v, m.host_protocol);
      case 5: return get(v, m.data_schema);
      case 6: return get(v, m.platform);
      case 7: return get(v, m.architecture);
      case 8: return read_payload_groups(v, m.payload);
      case 9: return read_file_map(v, m.files);
      case 10: return get_nullable(v, m.archive, read_archive_record);
      // Deltas are read as a plain map with no null test, so null is an error here, whereas a null
      // "archive" or "delta_archive" means none.
      case 11: return get_map(v, m.deltas, read_delta_record);
      case 12: return get_nullable(v, m.delta_archive, read_delta_archive);
      case 13: return get(v, m.delta_only);
      default: return get_nullable_string(v, m.notes);
    }
  });
}

ReadStatus read_signed_manifest(Cursor& cursor, SignedManifest& manifest) {
  return cursor.read_record(kSignedManifestShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    // The signature is stored as text; reading neither decodes it nor compares it with the
    // payload.
    return field == 0 ? read_manifest(v, manifest.payload) : get(v, manifest.signature);
  });
}

json::Value file_map_to_json_value(FileMap const& files) {
  std::vector<json::Object::Member> members;
  members.reserve(files.size());
  for (auto const& [path, record] : files) {
    // The executable flag is written even when false, so a source that left it out and one that
    // spelled out false give the same value.
    members.push_back({path, json::Object{{"bytes", record.bytes},
                                          {"executable", record.executable},
                                          {"sha256", record.sha256}}});
  }
  // std::map is already in byte order, which is the Object's order.
  return json::Object::from_unsorted(std::move(members));
}

json::Value archive_record_to_json_value(ArchiveRecord const& archive) {
  return json::Object{{"bytes", archive.bytes}, {"file", archive.file}, {"sha256", archive.sha256}};
}

namespace {

json::Value strings_value(std::vector<std::string> const& items) {
  json::Array array;
  array.reserve(items.size());
  for (auto const& item : items) array.emplace_back(item);
  return array;
}

// Produces the object form even for an operation that was read from an array, so both spellings
// give equal values.
json::Value operation_value(DeltaOperation const& operation) {
  if (auto const* copy = std::get_if<CopyOperation>(&operation))
    return json::Object{{"kind", "copy"}, {"length", copy->length}, {"offset", copy->offset}};
  auto const& literal = std::get<LiteralOperation>(operation);
  return json::Object{
      {"chunk", literal.chunk}, {"kind", "literal"}, {"length", literal.length}, {"offset", literal.offset}};
}

json::Value delta_value(DeltaRecord const& delta) {
  json::Object object;
  // A missing base member is left out and not written as null, so a source with null and one
  // without the member look alike here.
  if (delta.base_sha256) object.set("base_sha256", *delta.base_sha256);
  if (delta.base_bytes) object.set("base_bytes", *delta.base_bytes);
  object.set("target_sha256", delta.target_sha256);
  object.set("target_bytes", delta.target_bytes);
  json::Array operations;
  operations.reserve(delta.operations.size());
  for (auto const& operation : delta.operations) operations.push_back(operation_value(operation));
  object.set("operations", std::move(operations));
  return object;
}

json::Value delta_archive_value(DeltaArchiveMetadata const& archive) {
  json::Object chunks;
  for (auto const& [id, chunk] : archive.chunks)
    chunks.set(id, json::Object{{"bytes", chunk.bytes}, {"sha256", chunk.sha256}});
  return json::Object{
      {"archive", archive_record_to_json_value(archive.archive)},
      {"base", json::Object{{"inventory_sha256", archive.base.inventory_sha256}, {"version", archive.base.version}}},
      {"chunks", std::move(chunks)}};
}

}  // namespace

// Absent values follow three rules. "agent" and "notes" become null, "archive" and "delta_archive"
// are left out, and "deltas" is present even when empty. A source with "archive": null thus gives
// the same view as one without it. write_manifest makes the same choices, so change the two
// together.
json::Value manifest_signed_view(Manifest const& m) {
  json::Object view;
  view.set("schema", m.schema);
  view.set("kind", m.kind);
  view.set("version", m.version);
  view.set("runtimeFamily", m.runtime_family);
  view.set("hostProtocol", m.host_protocol);
  view.set("dataSchema", m.data_schema);
  view.set("platform", m.platform);
  view.set("architecture", m.architecture);
  view.set("payload", json::Object{{"agent", m.payload.agent ? json::Value(*m.payload.agent) : json::Value()},
                                   {"data", strings_value(m.payload.data)},
                                   {"frontend", strings_value(m.payload.frontend)},
                                   {"skills", strings_value(m.payload.skills)}});
  view.set("files", file_map_to_json_value(m.files));
  if (m.archive) view.set("archive", archive_record_to_json_value(*m.archive));
  json::Object deltas;
  for (auto const& [path, delta] : m.deltas) deltas.set(path, delta_value(delta));
  view.set("deltas", std::move(deltas));
  if (m.delta_archive) view.set("delta_archive", delta_archive_value(*m.delta_archive));
  // False is expressed by leaving the member out, so "deltaOnly": false in the source and no
  // member at all give one view.
  if (m.delta_only) view.set("deltaOnly", true);
  view.set("notes", m.notes ? json::Value(*m.notes) : json::Value());
  return view;
}

namespace {

using Writer = json::PrettyWriter;
using Status = Writer::Status;

// Like the other writers here, this returns the status of its closing call and drops the earlier
// ones. It therefore counts on the writer still reporting an earlier failure at the end.
Status const& write_strings(Writer& out, std::vector<std::string> const& items) {
  out.begin_array();
  for (auto const& item : items) out.string(item);
  return out.end_array();
}

Status const& write_operation(Writer& out, DeltaOperation const& operation) {
  // Here the tag comes first and the offset stands before the length, unlike the sorted members in
  // operation_value. The object reader finds members by name, so it takes either order.
  out.begin_object();
  out.key("kind");
  if (auto const* copy = std::get_if<CopyOperation>(&operation)) {
    out.string("copy");
    out.key("offset");
    out.unsigned_integer(copy->offset);
    out.key("length");
    out.unsigned_integer(copy->length);
  } else {
    auto const& literal = std::get<LiteralOperation>(operation);
    out.string("literal");
    out.key("chunk");
    out.string(literal.chunk);
    out.key("offset");
    out.unsigned_integer(literal.offset);
    out.key("length");
    out.unsigned_integer(literal.length);
  }
  return out.end_object();
}

Status const& write_delta(Writer& out, DeltaRecord const& delta) {
  out.begin_object();
  // Omitted when absent, as in delta_value; reading the text back gives an empty optional again.
  if (delta.base_sha256) {
    out.key("base_sha256");
    out.string(*delta.base_sha256);
  }
  if (delta.base_bytes) {
    out.key("base_bytes");
    out.unsigned_integer(*delta.base_bytes);
  }
  out.key("target_sha256");
  out.string(delta.target_sha256);
  out.key("target_bytes");
  out.unsigned_integer(delta.target_bytes);
  out.key("operations");
  out.begin_array();
  for (auto const& operation : delta.operations) write_operation(out, operation);
  out.end_array();
  return out.end_object();
}

Status const& write_delta_archive(Writer& out, DeltaArchiveMetadata const& archive) {
  out.begin_object();
  out.key("base");
  out.begin_object();
  out.key("version");
  out.string(archive.base.version);
  out.key("inventory_sha256");
  out.string(archive.base.inventory_sha256);
  out.end_object();
  out.key("archive");
  write_archive_record_pretty(out, archive.archive);
  out.key("chunks");
  out.begin_object();
  // The chunks come out in ascending order of their ids because the map is sorted, so equal
  // manifests give equal text.
  for (auto const& [id, chunk] : archive.chunks) {
    out.key(id);
    out.begin_object();
    out.key("sha256");
    out.string(chunk.sha256);
    out.key("bytes");
    out.unsigned_integer(chunk.bytes);
    out.end_object();
  }
  out.end_object();
  return out.end_object();
}

// Writes the members in the order of kManifestFields. The names are spelled out again here, so
// renaming a member means editing the table, the view and this function.
Status const& write_manifest(Writer& out, Manifest const& m) {
  out.begin_object();
  out.key("schema");
  out.unsigned_integer(m.schema);
  out.key("kind");
  out.string(m.kind);
  out.key("version");
  out.string(m.version);
  out.key("runtimeFamily");
  out.string(m.runtime_family);
  out.key("hostProtocol");
  out.unsigned_integer(m.host_protocol);
  out.key("dataSchema");
  out.unsigned_integer(m.data_schema);
  out.key("platform");
  out.string(m.platform);
  out.key("architecture");
  out.string(m.architecture);
  out.key("payload");
  out.begin_object();
  out.key("frontend");
  write_strings(out, m.payload.frontend);
  out.key("data");
  write_strings(out, m.payload.data);
  out.key("skills");
  write_strings(out, m.payload.skills);
  out.key("agent");
  // No agent is written as an explicit null, which the reader turns back into an empty optional.
  m.payload.agent ? out.string(*m.payload.agent) : out.null();
  out.end_object();
  out.key("files");
  write_file_map_pretty(out, m.files);
  // An absent archive gets no key at all. The test must come before the key, since a key without a
  // value would break the JSON.
  if (m.archive) {
    out.key("archive");
    write_archive_record_pretty(out, *m.archive);
  }
  out.key("deltas");
  out.begin_object();
  // With no deltas the text still holds an empty object, which reads back as an empty map.
  for (auto const& [path, delta] : m.deltas) {
    out.key(path);
    write_delta(out, delta);
  }
  out.end_object();
  if (m.delta_archive) {
    out.key("delta_archive");
    write_delta_archive(out, *m.delta_archive);
  }
  // Written just when true; a missing member reads back as false, so the flag survives a round
  // trip.
  if (m.delta_only) {
    out.key("deltaOnly");
    out.boolean(true);
  }
  out.key("notes");
  m.notes ? out.string(*m.notes) : out.null();
  return out.end_object();
}

}  // namespace

// Used by write_manifest above its definition, so it depends on a declaration from the included
// header. The members follow the declared order of FileRecord, not the sorted order of
// file_map_to_json_value.
Status const& write_file_map_pretty(Writer& out, FileMap const& files) {
  out.begin_object();
  for (auto const& [path, record] : files) {
    out.key(path);
    out.begin_object();
    out.key("sha256");
    out.string(record.sha256);
    out.key("bytes");
    out.unsigned_integer(record.bytes);
    out.key("executable");
    out.boolean(record.executable);
    out.end_object();
  }
  return out.end_object();
}

// Shared by the full archive and the delta archive, so a change to the layout shows in both
// places.
Status const& write_archive_record_pretty(Writer& out, ArchiveRecord const& archive) {
  out.begin_object();
  out.key("file");
  out.string(archive.file);
  out.key("sha256");
  out.string(archive.sha256);
  out.key("bytes");
  out.unsigned_integer(archive.bytes);
  return out.end_object();
}

// The payload is written through the same writer as a nested object, and the signature is copied
// as stored. Nothing is signed again, so a payload changed after reading would go out with its old
// signature.
Status const& write_signed_manifest_pretty(Writer& out, SignedManifest const& manifest) {
  out.begin_object();
  out.key("payload");
  write_manifest(out, manifest.payload);
  out.key("signature");
  out.string(manifest.signature);
  return out.end_object();
}

}  // namespace mb::updates
