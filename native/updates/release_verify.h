// Proof that a release folder holds exactly the signed files, byte for byte,
// with the signed sizes and executable bits, and nothing else.
#pragma once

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

// The agent as checked: a sealed in-memory copy made while the file was
// hashed, so what starts is byte for byte what was checked, whatever happens
// to the file afterwards. Close-on-exec.
struct AgentImage {
  Fd copy;
  bool script = false;  // starts with "#!": its interpreter reads it through the descriptor
};

// Opens the agent at `path` once (no link followed) and proves through that
// descriptor that it is a regular file matching the record's size and digest,
// signed executable, with an executable mode bit; the copy is made on the way.
Result<AgentImage, UpdateError> open_verified_agent(std::string const& path, FileRecord const& record);

}  // namespace mb::updates
