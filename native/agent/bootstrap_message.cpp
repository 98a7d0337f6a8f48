#include "agent/bootstrap_message.h"

#include <openssl/crypto.h>

#include <string_view>

#include "core/utf8_error.h"
#include "secrets/vault_key.h"
#include "profile/isolated_profile.h"

namespace mb {

json::Value build_bootstrap_message(BootstrapInputs inputs) {
  // Paths go out as text; a byte that is not UTF-8 becomes U+FFFD.
  json::Object message{
      {"type", "bootstrap"},
      {"root", utf8_lossy(inputs.root)},
      {"profile", utf8_lossy(inputs.profile)},
      {"executable", utf8_lossy(inputs.executable)},
      {"baselineRoot", utf8_lossy(inputs.baseline_root)},
      {"version", std::move(inputs.version)},
      {"packaged", true},
      {"hostPid", inputs.host_pid},
      {"monitors", std::move(inputs.monitors)},
      {"environment", std::move(inputs.environment)},
  };
  // Set on its own: a member of the list above would be copied, and the
  // copy never wiped.
  if (inputs.master_key) {
    message.set("masterKey", json::Value(inputs.master_key->view()));
  } else {
    message.set("masterKey", json::Value());
  }
  return json::Value(std::move(message));
}

void wipe_master_key(json::Value& bootstrap) {
  auto* object = bootstrap.as_object();
  auto* key = object ? object->find("masterKey") : nullptr;
  if (!key || !key->as_string()) return;
  // The text is the message's own, writable storage; a String only hands out views.
  std::string_view const text = key->string();
  OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
}

std::optional<SecretText> read_vault_key() {
  if (isolated_profile()) return std::nullopt;
  return secrets::read_or_create_vault_key();
}

}  // namespace mb
