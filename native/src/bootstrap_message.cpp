/*
 * Builds the JSON object that tells the agent its paths, version, host pid, monitors and
 * environment, and obtains the vault key it can carry.
 */
#include "src/bootstrap_message.h"

#include "core/utf8_error.h"
#include "src/isolated_profile.h"
#include "src/secrets/vault_key.h"

namespace mb {

// Without a key the masterKey member is still present, as null. Taking the inputs by value lets
// the larger members be moved into the message.
json::Value build_bootstrap_message(BootstrapInputs inputs) {
  // Paths go out as text; a byte that is not UTF-8 becomes U+FFFD.
  json::Value key = inputs.master_key ? json::Value(std::move(*inputs.master_key)) : json::Value();
  return json::Value(json::Object{
      {"type", "bootstrap"},
      {"root", utf8_lossy(inputs.root)},
      {"profile", utf8_lossy(inputs.profile)},
      {"executable", utf8_lossy(inputs.executable)},
      {"baselineRoot", utf8_lossy(inputs.baseline_root)},
      {"version", std::move(inputs.version)},
      {"packaged", true},
      {"hostPid", inputs.host_pid},
      {"masterKey", std::move(key)},
      {"monitors", std::move(inputs.monitors)},
      {"environment", std::move(inputs.environment)},
  });
}

// Under an isolated profile the vault is neither read nor given a new key.
std::optional<std::string> read_vault_key() {
  if (isolated_profile()) return std::nullopt;
  return secrets::read_or_create_vault_key();
}

}  // namespace mb
