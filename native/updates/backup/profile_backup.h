// What a profile backup covers and the path rules that making, checking and
// restoring a backup share. A backup lives in storage_root/"backups"/<name>
// and holds copies of the profile entries below, "inventory.sqlite"
// (backup_catalogue.h) and "snapshot.json" (snapshot.h), written last.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "updates/update_error.h"

namespace mb::updates {

// The application-owned entries of the data directory, in the order in
// which they are backed up and restored. Entries 22 and 23 lie in the
// folder "cloud-storage", which is not an entry itself.
inline constexpr std::array<std::string_view, 25> kProfileEntries = {
    "workspace.json",
    "settings.json",
    "app-lock.json",
    "subagents.json",
    "project-work.sqlite",
    "project-work.sqlite-wal",
    "project-work.sqlite-shm",
    "usage-ledger.sqlite",
    "usage-ledger.sqlite-wal",
    "usage-ledger.sqlite-shm",
    "chat-search.sqlite",
    "chat-search.sqlite-wal",
    "chat-search.sqlite-shm",
    "vault",
    "tool-results",
    "command-jobs",
    "files",
    "images",
    "saved-changes",
    "removed-projects",
    "Local State",
    "cloud-storage/connections.enc",
    "cloud-storage/links.json",
    "custom-pets",
    "local-history",
};

// Older backups (without a catalogue) cover all entries but the last.
inline constexpr std::string_view kCatalogueOnlyEntry = "local-history";

inline constexpr char kSnapshotFile[] = "snapshot.json";
inline constexpr char kCatalogueFile[] = "inventory.sqlite";

// `path` relative to `root` (whole components), joined with "/"; "" for the
// root itself. "backup path escaped root" outside it; UnsafeProfilePath
// for a component that is "..", not UTF-8 or holds "\".
Result<std::string, UpdateError> backup_relative_path(std::string_view root, std::string_view path);

// A path that may be packed into the catalogue: lower-case ASCII names of
// [a-z0-9._-], no empty/"."/".." component, none ending in ".", and no
// reserved device stem (con, prn, aux, nul, com1-9, lpt1-9).
bool is_portable_relative_path(std::string_view text);

}  // namespace mb::updates
