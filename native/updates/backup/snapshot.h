// "snapshot.json" of a profile backup: which entries the backup covers and
// the identity of its catalogue. Read under the record rules of the update
// metadata (unknown, repeated and missing members refused, array form
// accepted); written in the pretty layout, "kind" first in every entry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::size_t kSnapshotCap = 67'108'864;
// The catalogue's format (its user_version, and the snapshot's record of it):
// the first had no packed files; the second has them and is the one every
// backup is written in, so that a host of an earlier build can still roll
// it back; its mount points are in a table of their own, which such a host
// neither reads nor counts. A third, read only, listed them as rows of the
// inventory, which those hosts refuse.
inline constexpr std::uint32_t kFirstCatalogueVersion = 1;
inline constexpr std::uint32_t kPackedCatalogueVersion = 2;
inline constexpr std::uint32_t kMountRowsCatalogueVersion = 3;
inline constexpr std::uint32_t kCatalogueVersion = kPackedCatalogueVersion;

struct SnapshotFile {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(SnapshotFile const&) const = default;
};

// kind "file": a copied regular file.
struct FileSnapshot {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(FileSnapshot const&) const = default;
};

// kind "directory": the older form that lists the whole tree itself; read,
// never written by a backup.
struct DirectorySnapshot {
  std::map<std::string, SnapshotFile> files;  // path inside the entry -> file
  std::set<std::string> directories;          // a repeated path counts once
  bool operator==(DirectorySnapshot const&) const = default;
};

// kind "indexeddirectory": a folder whose tree is listed in the catalogue.
struct IndexedDirectorySnapshot {
  bool operator==(IndexedDirectorySnapshot const&) const = default;
};

using SnapshotEntry = std::variant<FileSnapshot, DirectorySnapshot, IndexedDirectorySnapshot>;

struct Catalog {
  std::string sha256;  // of the sealed inventory.sqlite
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  std::uint32_t version = kFirstCatalogueVersion;  // also when absent
  bool operator==(Catalog const&) const = default;
};

struct ProfileSnapshot {
  // Entry name -> entry, none when the entry was absent; byte order of names.
  std::map<std::string, std::optional<SnapshotEntry>> entries;
  std::optional<Catalog> catalog;  // none: the older format
  bool operator==(ProfileSnapshot const&) const = default;
};

// A fault is InvalidMetadata "<reader's message> at line L column C".
Result<ProfileSnapshot, UpdateError> parse_profile_snapshot(std::string_view text);

// The pretty layout without the final line feed (the atomic writer adds it).
std::string profile_snapshot_pretty(ProfileSnapshot const& snapshot);

}  // namespace mb::updates
