// The home folder the password database gives the current user, for when
// HOME is unset or empty.
#pragma once

#include <optional>
#include <string>

namespace mb {

// None when the user has no entry or the entry names no folder.
std::optional<std::string> passwd_home();

}  // namespace mb
