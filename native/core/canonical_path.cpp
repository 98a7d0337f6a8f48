/*
 * Resolves a path through realpath, owning the buffer it allocates and turning its failure into an
 * OsError.
 */
#include "core/canonical_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace mb {

Result<std::filesystem::path, OsError> canonical_path(std::string const& path) {
  // c_str() would end at an embedded NUL, and realpath would resolve a shorter path.
  if (path.find('\0') != std::string::npos) return unexpected(OsError{.message = std::string(kNulInPathText)});
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return unexpected(last_os_error());
  return std::filesystem::path(resolved.get());
}

}  // namespace mb
