// Proof that a release folder holds exactly the signed files, byte for byte,
// with the signed sizes and executable bits, and nothing else.
#pragma once

#include <sys/stat.h>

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

// The agent as checked: its file, opened once without following a link and
// hashed through this descriptor, and how it stood before the hash. It is
// started only while it still stands so (same_file_state) and, where it is
// leased, while the lease holds, from this very file: an ELF through the
// descriptor, a script by its path while that path still names it.
// Close-on-exec.
struct AgentImage {
  Fd file;
  struct stat checked {};
  bool script = false;  // starts with "#!": its interpreter opens it by path
  // A read lease on `file`, taken before the hash: any open for writing since
  // breaks it (F_GETLEASE no longer answers F_RDLCK). It goes with the file's
  // last descriptor. A break signals SIGURG, ignored by default.
  bool leased = false;
};

// Opens the agent at `path` once (no link followed) and proves through that
// descriptor that it is a regular file matching the record's size and digest,
// signed executable, with an executable mode bit, and unchanged while hashed.
// Where the file system gives leases and the file is the user's (or the host
// has CAP_LEASE), it is leased before the hash, and refused while anyone holds
// it open for writing: a write through a shared mapping changes no file time.
Result<AgentImage, UpdateError> open_verified_agent(std::string const& path, FileRecord const& record);

// True when `now` is the checked file as it stood: same identity, size and
// modification and change times. Async-signal-safe, for a child about to exec.
bool same_file_state(struct stat const& checked, struct stat const& now);

}  // namespace mb::updates
