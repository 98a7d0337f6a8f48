// The context of every update operation, built once per launch after the
// runtime descriptor has passed its checks, then shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/runtime_descriptor.h"
#include "updates/update_error.h"

namespace mb::updates {

using UpdateKey = std::array<std::uint8_t, 32>;

struct UpdateRuntime {
  std::string data_dir;      // absolute; every prefix a real directory
  std::string storage_root;  // data_dir/code-updates/native[-<runtimeFamily>]
  std::string payload_root;  // the runtime's "payload" folder, absolute
  RuntimeDescriptor descriptor;
  UpdateKey update_key{};    // the pinned Ed25519 public key
};

// data_dir/"code-updates"/"native-"+runtimeFamily when uses_family_storage,
// else data_dir/"code-updates"/"native". Creates nothing.
std::string update_storage_root(std::string const& data_dir, RuntimeDescriptor const& descriptor);

// Decodes the trust key file's text (a PEM "PUBLIC KEY" block holding an
// Ed25519 SubjectPublicKeyInfo); else InvalidMetadata
// "invalid pinned Ed25519 SPKI key".
Result<UpdateKey, UpdateError> parse_update_key(std::string_view pem);

}  // namespace mb::updates
