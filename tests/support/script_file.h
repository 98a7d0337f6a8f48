// The page script that a test driver is given as a file.
#pragma once

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/files.h"

namespace mb::testing {

// The file's whole text; a file that cannot be read ends the driver with
// status 2, as a wrong command line does.
inline std::string read_script_file(char const* path) {
  auto file = open_file(path, O_RDONLY | O_CLOEXEC);
  auto text = file ? read_whole(file->get()) : Result<std::string, OsError>(unexpected(file.error()));
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", path, text.error().text().c_str());
    std::exit(2);
  }
  return std::move(*text);
}

}  // namespace mb::testing
