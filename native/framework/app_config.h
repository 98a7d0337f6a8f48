// The framework's own address for the application's pages (served from the
// context's embedded asset table).
#pragma once

namespace mb::fw {

inline constexpr char kAppScheme[] = "app";
inline constexpr char kAppOrigin[] = "app://localhost/";

}  // namespace mb::fw
