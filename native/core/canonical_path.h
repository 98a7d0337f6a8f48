// A path made absolute with every link resolved; it must exist.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/os_error.h"
#include "core/result.h"

namespace mb {

inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

Result<std::filesystem::path, OsError> canonical_path(std::string const& path);

}  // namespace mb
