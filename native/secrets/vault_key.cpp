/*
 * Fetches the vault key from the Secret Service, or makes and stores one when the search finds no
 * item at all. Each call opens its own session, and any failed step ends in an empty result.
 */
#include "secrets/vault_key.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "core/base64.h"
#include "core/random.h"
#include "core/unicode.h"
#include "secrets/secret_service.h"

namespace mb::secrets {

namespace {

constexpr int kCallTimeoutMs = 2000;
constexpr char kLabel[] = "Pinewell Live (native-vault-v1)";

Attributes vault_attributes() { return {{"service", "Pinewell Live"}, {"account", "native-vault-v1"}}; }

std::optional<SecretText> create_vault_key(SecretService& service) {
  std::array<std::uint8_t, 32> random{};
  if (!fill_random(random)) return std::nullopt;
  SecretText key(base64_encode(random));
  OPENSSL_cleanse(random.data(), random.size());
  // A key that was not stored is not returned: data protected with it could not be opened on the
  // next start.
  if (!service.create_item(kLabel, vault_attributes(), key.view(), "text/plain")) return std::nullopt;
  return key;
}

}  // namespace

std::optional<SecretText> read_or_create_vault_key() {
  auto service = SecretService::connect(kCallTimeoutMs);
  if (!service) return std::nullopt;
  auto found = service->search_items(vault_attributes());
  if (!found) return std::nullopt;
  // Locked matches count as existing, because create_item() replaces an item with the same
  // attributes and would overwrite its key.
  if (found->unlocked.empty() && found->locked.empty()) return create_vault_key(*service);
  // Several entries are ambiguous and a locked one would need the user.
  if (found->unlocked.size() != 1 || !found->locked.empty()) return std::nullopt;
  auto secret = service->get_secret(found->unlocked.front());
  if (!secret) return std::nullopt;
  SecretText text(std::string(secret->begin(), secret->end()));
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!is_valid_utf8(text.view())) return std::nullopt;
  return text;
}

}  // namespace mb::secrets
