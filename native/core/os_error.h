// The operating system's description of an error number, always in English:
// "<description> (os error N)".
#pragma once

#include <cerrno>
#include <string>

namespace mb {

struct OsError {
  int code = 0;
  // Set instead of a code by failures that have no errno, such as a write
  // that takes no byte ("failed to write whole buffer"); text() is then it.
  std::string message = {};
  // "No such file or directory (os error 2)"; independent of the user's locale.
  std::string text() const;
  bool operator==(OsError const&) const = default;
};

// The description alone, from the C locale ("No such file or directory").
std::string os_error_description(int code);

inline OsError last_os_error() { return OsError{errno}; }

}  // namespace mb
