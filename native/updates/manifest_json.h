// JSON forms of the manifest records: the strict readers (object or array
// form, unknown and repeated members refused), the value forms that are
// signed, and the pretty form written inside pointer files.
#pragma once

#include "core/json/json_cursor.h"
#include "core/json/json_value.h"
#include "core/json/json_writer.h"
#include "updates/manifest.h"

namespace mb::updates {

json::ReadStatus read_file_record(json::Cursor& cursor, FileRecord& record);
json::ReadStatus read_file_map(json::Cursor& cursor, FileMap& files);
json::ReadStatus read_archive_record(json::Cursor& cursor, ArchiveRecord& archive);
json::ReadStatus read_delta_operation(json::Cursor& cursor, DeltaOperation& operation);
json::ReadStatus read_manifest(json::Cursor& cursor, Manifest& manifest);
json::ReadStatus read_signed_manifest(json::Cursor& cursor, SignedManifest& manifest);

// {"sha256", "bytes", "executable"} per path; "executable" always present.
json::Value file_map_to_json_value(FileMap const& files);
json::Value archive_record_to_json_value(ArchiveRecord const& archive);
// The value the signature covers, built from the record as read.
json::Value manifest_signed_view(Manifest const& manifest);

// The pretty form as the value of a "manifest" member (the key already
// written by the caller). Each answers the writer's status after the record.
json::PrettyWriter::Status const& write_signed_manifest_pretty(json::PrettyWriter& out,
                                                               SignedManifest const& manifest);
json::PrettyWriter::Status const& write_archive_record_pretty(json::PrettyWriter& out, ArchiveRecord const& archive);
json::PrettyWriter::Status const& write_file_map_pretty(json::PrettyWriter& out, FileMap const& files);

}  // namespace mb::updates
