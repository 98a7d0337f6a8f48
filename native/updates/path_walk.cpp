/*
 * Splits, joins and extends paths as plain text; only the working directory is asked of the
 * system. A ".." is therefore kept as a name, not resolved.
 */
#include "updates/path_walk.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/text_parts.h"

namespace mb::updates {

Result<std::string, UpdateError> absolute_path(std::string const& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) return unexpected(UpdateError::io(last_os_error()));
  return path.empty() ? std::string(cwd.get()) : join_path(cwd.get(), path);
}

// The names are views into the caller's text, which must outlive them.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  for (auto const name : TextParts(path, '/')) {
    if (!name.empty() && name != ".") names.push_back(name);
  }
  return names;
}

std::string join_path(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += b;
  return joined;
}

// "/a//./b" gives "/", "/a" and "/a/b", parents first.
std::vector<std::string> absolute_prefixes(std::string const& absolute) {
  std::vector<std::string> prefixes{"/"};
  std::string current;
  for (auto const name : path_names(absolute)) {
    current += '/';
    current += name;
    prefixes.push_back(current);
  }
  return prefixes;
}

}  // namespace mb::updates
