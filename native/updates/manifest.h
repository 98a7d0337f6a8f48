// Records of a signed update manifest, as read from the "manifest" member of
// a pointer file. Reading checks the JSON form only; nothing here is trusted
// before verify_signed_manifest (manifest_verify.h) has passed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mb::updates {

// One signed file: its SHA-256 (64 lower-case hex digits once verified),
// size and executable flag ("executable" defaults to false when absent).
struct FileRecord {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool executable = false;
  bool operator==(FileRecord const&) const = default;
};

// Inventory path -> record, in ascending byte order of the paths; a repeated
// key keeps the later record.
using FileMap = std::map<std::string, FileRecord>;

struct PayloadGroups {
  std::vector<std::string> frontend;
  std::vector<std::string> data;
  std::vector<std::string> skills;
  std::optional<std::string> agent;  // absent or null: none
  bool operator==(PayloadGroups const&) const = default;
};

struct ArchiveRecord {
  std::string file;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(ArchiveRecord const&) const = default;
};

struct CopyOperation {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(CopyOperation const&) const = default;
};

struct LiteralOperation {
  std::string chunk;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(LiteralOperation const&) const = default;
};

// Tagged by "kind" ("copy" or "literal"), which may stand anywhere.
using DeltaOperation = std::variant<CopyOperation, LiteralOperation>;

struct DeltaRecord {
  std::optional<std::string> base_sha256;
  std::optional<std::uint64_t> base_bytes;
  std::string target_sha256;
  std::uint64_t target_bytes = 0;
  std::vector<DeltaOperation> operations;
  bool operator==(DeltaRecord const&) const = default;
};

struct DeltaBaseRecord {
  std::string version;
  std::string inventory_sha256;
  bool operator==(DeltaBaseRecord const&) const = default;
};

struct DeltaChunkRecord {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(DeltaChunkRecord const&) const = default;
};

struct DeltaArchiveMetadata {
  DeltaBaseRecord base;
  ArchiveRecord archive;
  std::map<std::string, DeltaChunkRecord> chunks;
  bool operator==(DeltaArchiveMetadata const&) const = default;
};

// The signed payload; members in declared order (the pretty form's order).
struct Manifest {
  std::uint32_t schema = 0;
  std::string kind;
  std::string version;
  std::string runtime_family;  // "runtimeFamily"
  std::uint32_t host_protocol = 0;  // "hostProtocol"
  std::uint32_t data_schema = 0;  // "dataSchema"
  std::string platform;
  std::string architecture;
  PayloadGroups payload;
  FileMap files;
  std::optional<ArchiveRecord> archive;  // absent or null: none
  std::map<std::string, DeltaRecord> deltas;  // absent: empty; null refused
  std::optional<DeltaArchiveMetadata> delta_archive;  // absent or null: none
  bool delta_only = false;  // "deltaOnly"; absent: false; null refused
  std::optional<std::string> notes;  // absent or null: none
  bool operator==(Manifest const&) const = default;
};

struct SignedManifest {
  Manifest payload;
  std::string signature;  // padded standard Base64 of 64 bytes when valid
  bool operator==(SignedManifest const&) const = default;
};

// The record of "frontend/index.html" by exact byte comparison, or none.
FileRecord const* find_frontend_entry(FileMap const& files);

}  // namespace mb::updates
