// The first message every launched agent service receives: where its release,
// its profile and the baseline runtime are, the booted version, the host's
// pid, the vault key, the monitors and a description of the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json_value.h"
#include "core/secret_text.h"

namespace mb {

struct BootstrapInputs {
  std::string root;           // the booted release folder, the agent's working directory
  std::string profile;        // the data directory as resolve_data_dir gave it
  std::string executable;     // the host's own executable
  std::string baseline_root;  // the runtime folder as first resolved
  std::string version;
  std::uint64_t host_pid = 0;
  std::optional<SecretText> master_key;
  json::Value monitors;
  json::Value environment;
};

// The key is copied into the message; `inputs` wipes its own copy.
json::Value build_bootstrap_message(BootstrapInputs inputs);

// Overwrites the vault key held in a built message, once it is written.
void wipe_master_key(json::Value& bootstrap);

// The vault key from the Secret Service; none under an isolated profile and
// on every failure. Never logged.
std::optional<SecretText> read_vault_key();

}  // namespace mb
