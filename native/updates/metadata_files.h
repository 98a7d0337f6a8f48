// The pointer files of the update storage: their records, the bounded
// readers that refuse links and re-check type and size, and the atomic
// pretty writers. None takes a lock: callers hold the writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/json/json_error.h"
#include "updates/manifest.h"
#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::size_t kPointerFileCap = 2'097'152;

struct Pointer {
  std::string version;
  std::string directory;  // folder name under "releases"
  SignedManifest manifest;
  bool operator==(Pointer const&) const = default;
};

struct PendingPointer {
  std::string version;
  bool operator==(PendingPointer const&) const = default;
};

struct PreparingBackup {
  std::string version;
  std::string backup;  // folder name under "backups"
  bool operator==(PreparingBackup const&) const = default;
};

struct TrialPointer {
  std::string version;
  std::string directory;
  std::optional<Pointer> previous;  // absent or null: none (baseline was active)
  std::string backup;
  std::string boot_id;
  std::uint64_t started_unix = 0;
  SignedManifest manifest;
  bool operator==(TrialPointer const&) const = default;
};

// Reads from the current position to the end, at most cap + 1 bytes;
// more than `cap` is InvalidMetadata "input exceeds bound".
Result<std::string, UpdateError> read_bounded_file(Fd const& file, std::size_t cap);

// The bytes of a pointer file by the safe read (parent checked, regular file
// of at most 2 MiB, no link, type and size re-checked). Missing is Io.
Result<std::string, UpdateError> read_pointer_file_bytes(std::string const& path);

// Record readers over a whole file's bytes (one record, whitespace around
// it); a fault is InvalidMetadata "<message> at line L column C".
Result<Pointer, UpdateError> parse_pointer(std::string_view text);
Result<PendingPointer, UpdateError> parse_pending_pointer(std::string_view text);
Result<PreparingBackup, UpdateError> parse_preparing_backup(std::string_view text);
Result<TrialPointer, UpdateError> parse_trial_pointer(std::string_view text);

Result<TrialPointer, UpdateError> read_trial_pointer(std::string const& path);
Result<Pointer, UpdateError> read_staged_pointer(std::string const& path);
Result<PreparingBackup, UpdateError> read_preparing_backup(std::string const& path);
// Missing file: none.
Result<std::optional<Pointer>, UpdateError> read_active_pointer(std::string const& path);
Result<std::optional<PendingPointer>, UpdateError> read_pending_pointer(std::string const& path);

// The pretty layout (two-space indent), without the final line feed that
// the atomic write adds.
std::string pointer_pretty(Pointer const& pointer);
std::string pending_pointer_pretty(PendingPointer const& pending);
std::string preparing_backup_pretty(PreparingBackup const& preparing);
std::string trial_pointer_pretty(TrialPointer const& trial);

// Atomic metadata writes: parent checked, an existing target must be a
// regular file ("unsafe metadata destination"), a new ".<name>.<uuid>.tmp"
// beside it, written, fsynced, renamed over the target, folder fsynced.
Result<void, UpdateError> write_trial_pointer(std::string const& path, TrialPointer const& trial);
Result<void, UpdateError> write_active_pointer(std::string const& path, Pointer const& pointer);
Result<void, UpdateError> write_preparing_backup(std::string const& path, PreparingBackup const& preparing);
// {"message": ..., "version": ...} in that (sorted) order.
Result<void, UpdateError> write_deferred_update(std::string const& path, std::string_view message,
                                                std::string_view version);

// A JSON reading fault as InvalidMetadata "<message> at line L column C".
UpdateError invalid_metadata_from_json(json::ReadError const& error);

// The atomic write of already laid-out text (the record's pretty text
// without its final line feed, which this adds).
Result<void, UpdateError> write_metadata_atomically(std::string const& path, std::string_view pretty);

}  // namespace mb::updates
