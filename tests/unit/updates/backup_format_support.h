// The backup's catalogue as hosts of other builds read and wrote it: a
// check written from the reader that older hosts carry (it knows only the
// inventory table), and the forms that earlier hosts left behind.
#pragma once

#include <cstdint>
#include <string>

namespace mb::updates::testing {

// The inventory table as every host reads it, as sqlite_master keeps it.
inline constexpr char kInventorySchema[] =
    "CREATE TABLE inventory(path TEXT PRIMARY KEY,kind TEXT NOT NULL CHECK(kind IN ('file','directory','inline')),"
    "bytes TEXT NOT NULL,hash TEXT NOT NULL,data BLOB,CHECK((kind='inline' AND typeof(data)='blob' AND "
    "length(data)<=65536) OR (kind<>'inline' AND data IS NULL))) WITHOUT ROWID";

// The checks of a backup with a catalogue that an older host runs before a
// rollback, on its own queries: empty when they pass, else what failed.
std::string older_reader_failure(std::string const& backup);

// Turns a freshly made backup into the form a host of version-3 catalogues
// wrote: mount points as 'mount' rows of the inventory (whose kind check
// allows them), user_version 3 and snapshot "version" 3.
void rewrite_as_version3(std::string const& backup);

// Turns a freshly made backup into the form a host before recorded mount
// points wrote: no mount point table, version 2.
void rewrite_without_mount_table(std::string const& backup);

// Runs `sql` on the sealed catalogue, then records its new identity (hash,
// size, row count) and `version` in "snapshot.json".
void rewrite_catalogue(std::string const& backup, std::string const& sql, std::uint32_t version);

}  // namespace mb::updates::testing
