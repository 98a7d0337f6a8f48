// Where UTF-8 text goes wrong, with the length of the bad sequence, and the
// lossy repair that puts U+FFFD in place of each bad sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mb {

struct Utf8Error {
  std::size_t index = 0;                // start of the bad sequence
  std::optional<std::size_t> length;    // 1 to 3; none when the input ends inside it
  bool operator==(Utf8Error const&) const = default;
};

// None for valid UTF-8, else the first error.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(Utf8Error const& error);

// Every bad sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace mb
