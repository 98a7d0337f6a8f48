/*
 * Finds a method by its exact name, the first entry winning, and words the refusal of an unknown
 * one.
 */
#include "agent/host_request.h"

#include <algorithm>

namespace mb {

HostMethod const* HostRequestTable::find(std::string_view method) const {
  auto found = std::find_if(methods.begin(), methods.end(), [&](HostMethod const& entry) { return entry.method == method; });
  // Points into methods, so changing the vector can leave it dangling.
  return found == methods.end() ? nullptr : &*found;
}

std::string unsupported_operation_text(std::string const& method) {
  return "Unsupported native operation: " + method;
}

}  // namespace mb
