// The vault key: the text that protects the user's stored secrets, kept in
// the Secret Service item of service "Pinewell Live" and account
// "native-vault-v1". The launcher sends it to the agent service and nowhere else.
#pragma once

#include <optional>
#include "core/secret_text.h"

namespace mb::secrets {

// The item's text, or a new 44-character key (32 random bytes in padded
// Base64) stored there when no item exists. None on every failure: no
// service, a locked item or collection, several items, a secret that is not
// UTF-8 text, or a key that could not be stored. Never prompts, never logs.
// The isolated-profile rule (no key at all) is the caller's.
std::optional<SecretText> read_or_create_vault_key();

}  // namespace mb::secrets
