/*
 * Returns the stored message for code zero, otherwise asks OsError for text.
 */
#include "src/io_error_text.h"

#include "core/os_error.h"

namespace mb {

std::string io_error_text(IoError const& error) {
  if (error.os_code == 0) return error.message;
  return OsError{error.os_code}.text();
}

}  // namespace mb
