// Reading the members of an agent's message in the benchmark agents.
#pragma once

#include <string_view>

#include "core/json/json_value.h"

namespace bench {

// The string member `name` of `message`, empty when it has none.
inline std::string_view string_member(mb::json::Value const& message, std::string_view name) {
  mb::json::Value const* member = message.find(name);
  return member && member->as_string() ? std::string_view(*member->as_string()) : std::string_view();
}

}  // namespace bench
