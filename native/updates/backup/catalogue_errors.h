// What a failure of the database library on a backup catalogue is: the
// disk's (full, a read or write error, read-only, a file it could not
// open), as the same Io error that a file's call gives, so that it is
// explained as one; or the catalogue's own, InvalidMetadata
// "backup inventory: " followed by the library's description, only when
// the catalogue is not what the host wrote.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "updates/update_error.h"

namespace mb::updates {

// The error of the connection's last failed call; `description` stands for
// the library's own (the message sqlite3_exec hands back).
UpdateError catalogue_failure(sqlite3* db, std::string_view description = {});

// InvalidMetadata "backup inventory: " followed by `description`.
UpdateError inventory_error(std::string_view description);

}  // namespace mb::updates
