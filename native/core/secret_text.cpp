#include "core/secret_text.h"

#include <openssl/crypto.h>

#include <utility>

namespace mb {

void SecretText::wipe_string(std::string& text) noexcept {
  // Growing within the capacity never reallocates and makes all of it the text's.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecretText::SecretText(std::string&& text) noexcept : text_(std::move(text)) { wipe_string(text); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe_string(text_);
    text_ = std::move(other.text_);
    wipe_string(other.text_);
  }
  return *this;
}

}  // namespace mb
