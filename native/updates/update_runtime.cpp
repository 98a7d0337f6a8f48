/*
 * Derives the update storage path from the runtime descriptor and decodes the pinned key, turning
 * a decoding failure into the update component's own error.
 */
#include "updates/update_runtime.h"

#include "core/ed25519.h"
#include "updates/path_walk.h"

namespace mb::updates {

std::string update_storage_root(std::string const& data_dir, RuntimeDescriptor const& descriptor) {
  auto const code_updates = join_path(data_dir, "code-updates");
  // The baseline version alone decides the layout; the family only names the folder.
  if (uses_family_storage(descriptor.baseline_version))
    return join_path(code_updates, "native-" + descriptor.runtime_family);
  return join_path(code_updates, "native");
}

Result<UpdateKey, UpdateError> parse_update_key(std::string_view pem) {
  auto key = ed25519_key_from_pem(pem);
  if (!key) return unexpected(UpdateError::invalid_metadata("invalid pinned Ed25519 SPKI key"));
  return *key;
}

}  // namespace mb::updates
