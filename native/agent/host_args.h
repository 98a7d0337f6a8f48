// Reading the members of a host request's "args": a member is looked up only
// when args is an object, and one of the wrong JSON type counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"

namespace mb {

json::Value const* arg_member(json::Value const& args, std::string_view name);
std::optional<std::string> string_arg(json::Value const& args, std::string_view name);
// Any JSON number, as a 64-bit float.
std::optional<double> number_arg(json::Value const& args, std::string_view name);
// Only true or false.
std::optional<bool> bool_arg(json::Value const& args, std::string_view name);

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPetPrefix = "pet-";

// The label in "window" when it is a string, else "main".
std::string target_window(json::Value const& args);

inline bool is_pet_label(std::string_view label) { return label.starts_with(kPetPrefix); }

}  // namespace mb
