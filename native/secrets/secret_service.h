// A small Secret Service client over libdbus-1. Secrets cross the bus only
// inside an encrypted "dh-ietf1024-sha256-aes128-cbc-pkcs7" session; a
// service that refuses it is not used (there is no fallback to "plain").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "secrets/dbus_call.h"
#include "secrets/session_crypto.h"

namespace mb::secrets {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct SearchResult {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

class SecretService {
 public:
  // Connects to the session bus and opens the encrypted session. Every
  // method call then waits at most call_timeout_ms for its reply.
  static Result<SecretService> connect(int call_timeout_ms);

  SecretService(SecretService&&) noexcept = default;
  SecretService& operator=(SecretService&&) noexcept = default;
  ~SecretService();

  Result<SearchResult> search_items(Attributes const& attributes);

  // Unlock of one item. When the service needs the user, its prompt is shown
  // and awaited for at most prompt_timeout_ms; the outcome is not reported.
  void unlock(std::string const& item, int prompt_timeout_ms);

  // The item's secret, decrypted; the caller wipes it.
  Result<std::vector<std::uint8_t>> get_secret(std::string const& item);

  // A new item in the default collection, replacing one with the same
  // attributes. Never prompts: a locked or missing default collection fails.
  Result<void> create_item(std::string const& label, Attributes const& attributes, ByteView secret,
                           std::string const& content_type);

 private:
  SecretService(Connection connection, std::string session, SessionKey key, int timeout_ms)
      : connection_(std::move(connection)), session_(std::move(session)), key_(key), timeout_ms_(timeout_ms) {}

  Result<Message> send(DBusMessage* request);
  void wait_for_prompt(std::string const& prompt, int timeout_ms);

  Connection connection_;
  std::string session_;
  SessionKey key_;
  int timeout_ms_ = 0;
};

}  // namespace mb::secrets
