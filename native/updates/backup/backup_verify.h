// Proof that a profile backup is complete and unchanged before a restore
// overwrites the profile with it: the snapshot names exactly the expected
// entries, and every item of the folder matches the snapshot and the
// catalogue (nothing missing, nothing extra, sizes and SHA-256 equal, no
// links or special files). Reads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updates/backup/snapshot.h"
#include "updates/update_error.h"

namespace mb::updates {

// Reads "snapshot.json" (a regular file of at most 64 MiB, never a link,
// type and size re-checked) and checks the folder against it.
Result<ProfileSnapshot, UpdateError> verify_profile_backup(std::string const& backup_folder);

// The same read of "snapshot.json" alone: the folder is not checked.
Result<ProfileSnapshot, UpdateError> read_profile_snapshot(std::string const& backup_folder);

// The check of a backup that has a catalogue.
Result<void, UpdateError> verify_backup_catalogue(std::string const& backup_folder, ProfileSnapshot const& snapshot);

// One packed row: a portable path owned by an indexed folder entry, data of
// at most 64 KiB whose size and SHA-256 match the row.
Result<void, UpdateError> check_packed_row(std::string_view path, std::string_view bytes, std::string_view hash,
                                           std::optional<std::string> const& data, ProfileSnapshot const& snapshot);

// `rel` is an entry, a folder above a nested entry, or inside an indexed
// folder entry; absent entries own nothing.
bool is_owned_backup_path(ProfileSnapshot const& snapshot, std::string_view rel);

// A recorded mount point `rel` is an absent entry, a folder above a nested
// entry, or inside an indexed folder entry.
bool is_owned_mount_point_path(ProfileSnapshot const& snapshot, std::string_view rel);

// The standard unsigned parse: digits, one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace mb::updates
