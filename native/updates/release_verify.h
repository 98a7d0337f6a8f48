// Proof that a release folder holds exactly the signed files, byte for byte,
// with the signed sizes and executable bits, and nothing else.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "updates/manifest.h"
#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::size_t kMaxPayloadFiles = 4096;

// (inventory path, full path) of each regular file found.
using PayloadListing = std::vector<std::pair<std::string, std::string>>;

// Lists the folder (no links, no special files, UTF-8 safe inventory paths
// under the six baseline top folders), requires the listing to equal the
// map's keys, then checks each file's type, size, mode and SHA-256 in path
// order; the first fault in that order is the one reported.
Result<void, UpdateError> verify_release_directory(std::string const& folder, FileMap const& files);

// Appends every regular file under `folder` to `listing`, paths relative to
// `root`; fails past 4096 files.
Result<void, UpdateError> walk_payload_tree(std::string const& root, std::string const& folder,
                                            PayloadListing& listing);

// SHA-256 of a regular file opened without following a link, as 64 lower-case
// hex digits; "file changed while hashing" when its size moves.
Result<std::string, UpdateError> hash_regular_file(std::string const& path);

// The same digest of an open file, read from its current offset to its end;
// "file changed while hashing" unless it reads, and still reports, exactly
// `expected_size` bytes.
Result<std::string, UpdateError> hash_open_file(int fd, std::uint64_t expected_size);

// The agent as checked: its file, opened once without following a link and
// hashed through this descriptor, how it stood before the hash, and the
// signed record it matched, against which its start checks it again.
// Close-on-exec.
struct AgentImage {
  Fd file;
  struct stat checked {};
  bool script = false;  // starts with "#!": its interpreter opens it by path
  FileRecord record;
};

// Opens the agent at `path` once (no link followed) and proves through that
// descriptor that it is a regular file matching the record's size and digest,
// signed executable, with an executable mode bit, and unchanged while hashed.
// It takes no lease: a writer is never held up by this check.
Result<AgentImage, UpdateError> open_verified_agent(std::string const& path, FileRecord const& record);

// True when `now` is the checked file as it stood: same identity, size and
// modification and change times. Async-signal-safe, for a child about to exec.
bool same_file_state(struct stat const& checked, struct stat const& now);

}  // namespace mb::updates
