/*
 * Picks typed members out of a request's args. The typed readers go through arg_member and give
 * none both for a missing member and for one of another type, so a caller can't tell the two
 * apart.
 */
#include "agent/host_args.h"

namespace mb {

json::Value const* arg_member(json::Value const& args, std::string_view name) { return args.find(name); }

std::optional<std::string> string_arg(json::Value const& args, std::string_view name) {
  auto const* member = arg_member(args, name);
  if (!member || !member->as_string()) return std::nullopt;
  return std::string(*member->as_string());
}

std::optional<double> number_arg(json::Value const& args, std::string_view name) {
  auto const* member = arg_member(args, name);
  if (!member) return std::nullopt;
  return member->number_as_double();
}

std::optional<bool> bool_arg(json::Value const& args, std::string_view name) {
  auto const* member = arg_member(args, name);
  if (!member || !member->as_bool()) return std::nullopt;
  return *member->as_bool();
}

std::string target_window(json::Value const& args) {
  // An empty string is kept as the label; only a missing or non-string member gives the default.
  return string_arg(args, "window").value_or(std::string(kMainLabel));
}

}  // namespace mb
