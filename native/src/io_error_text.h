// The display text of a failed file operation: the system's description with
// its number, or the file layer's own fixed text.
#pragma once

#include <string>
#include <string_view>

namespace mb {

struct IoError {
  int os_code = 0;      // errno; 0 when `message` holds the file layer's own text
  std::string message;  // e.g. "file name contained an unexpected NUL byte"

  static IoError os(int code) { return {code, {}}; }
  static IoError fixed(std::string_view text) { return {0, std::string(text)}; }
};

inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// "No such file or directory (os error 2)", or the fixed text.
std::string io_error_text(IoError const& error);

}  // namespace mb
