// Which page addresses belong to the application: only its own frontend,
// served by the pinewell scheme on localhost.
#pragma once

#include <string_view>

namespace mb {

inline constexpr std::string_view kTrustedOrigin = "pinewell://localhost/";

// A byte-exact prefix test on the address as the webview reports it.
bool is_trusted_origin(std::string_view url);

}  // namespace mb
