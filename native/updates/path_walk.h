// Path helpers of the update component: absolute paths from the working
// directory and prefix walks that never follow a link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updates/update_error.h"

namespace mb::updates {

// `path` when absolute, else joined onto the working directory (Io when it
// cannot be read).
Result<std::string, UpdateError> absolute_path(std::string const& path);

// The names between "/" of an absolute or relative path; empty and "."
// components dropped.
std::vector<std::string_view> path_names(std::string_view path);

// a + "/" + b without doubling a trailing "/".
std::string join_path(std::string_view a, std::string_view b);

// The prefixes "/", "/a", "/a/b", ... of an absolute path.
std::vector<std::string> absolute_prefixes(std::string const& absolute);

}  // namespace mb::updates
