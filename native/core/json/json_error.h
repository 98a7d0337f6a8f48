// The error of reading JSON text: a message and the place where it was found.
#pragma once

#include <cstddef>
#include <string>

namespace mb::json {

struct ReadError {
  std::string message;
  // 1-based line; column counts the bytes consumed on that line (0 at a line
  // start). line == 0 means the message has no position.
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the message alone without a position.
  std::string text() const;
  bool operator==(ReadError const&) const = default;
};

}  // namespace mb::json
