// Text that holds a secret: overwritten when it is dropped, and moved without
// leaving a copy behind (a short text lives inside the string object itself,
// so a plain move would copy it and leave the original).
#pragma once

#include <string>
#include <string_view>

namespace mb {

class SecretText {
 public:
  SecretText() = default;
  // Takes the text over and wipes whatever `text` still held.
  explicit SecretText(std::string&& text) noexcept;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(SecretText const&) = delete;
  SecretText& operator=(SecretText const&) = delete;
  ~SecretText() { wipe_string(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Overwrites all of the string's storage, not only its text, then empties it.
  static void wipe_string(std::string& text) noexcept;

 private:
  std::string text_;
};

}  // namespace mb
