#include "secrets/legacy_key.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/files.h"
#include "core/secret_text.h"
#include "core/secret_traces.h"
#include "secrets/kwallet.h"
#include "secrets/secret_service.h"

namespace mb {

namespace {

constexpr int kSecretServiceTimeoutMs = 2000;
// How long an unanswered unlock prompt is waited for.
constexpr int kUnlockPromptTimeoutMs = 120000;
constexpr char kFailureLine[] = "The original protected credential key is unavailable.\n";

std::optional<std::vector<std::uint8_t>> read_from_secret_service() {
  auto service = secrets::SecretService::connect(kSecretServiceTimeoutMs);
  if (!service) return std::nullopt;
  auto found = service->search_items({{"application", "Pinewell Live"}});
  if (!found) return std::nullopt;
  std::vector<std::string> items = found->unlocked;
  items.insert(items.end(), found->locked.begin(), found->locked.end());
  for (auto const& item : items) {
    service->unlock(item, kUnlockPromptTimeoutMs);
    auto secret = service->get_secret(item);
    if (secret && !secret->empty()) return std::move(*secret);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> find_key() {
  if (auto key = read_from_secret_service()) return key;
  if (auto password = secrets::read_kwallet_password()) {
    std::vector<std::uint8_t> key(password->begin(), password->end());
    OPENSSL_cleanse(password->data(), password->size());
    return key;
  }
  return std::nullopt;
}

}  // namespace

int read_legacy_key() {
  auto key = find_key();
  bool written = false;
  if (key) {
    // Built in one buffer of its final size: no temporary holds the key.
    constexpr std::string_view kHead = "{\"key\":\"", kTail = "\"}\n";
    std::string line;
    line.reserve(kHead.size() + (key->size() + 2) / 3 * 4 + kTail.size());
    line += kHead;
    append_base64(*key, line);
    line += kTail;
    OPENSSL_cleanse(key->data(), key->size());
    written = static_cast<bool>(write_all(STDOUT_FILENO, line));
    SecretText::wipe_string(line);
  }
  wipe_secret_traces();
  if (written) return 0;
  // A key that could not be delivered is as unavailable as a missing one.
  (void)write_all(STDERR_FILENO, kFailureLine);
  return 1;
}

}  // namespace mb
