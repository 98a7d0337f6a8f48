// A path made absolute with every link resolved; it must exist.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "src/io_error_text.h"

namespace mb {

Result<std::filesystem::path, IoError> canonical_path(std::string const& path);

}  // namespace mb
