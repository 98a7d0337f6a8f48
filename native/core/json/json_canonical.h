// The canonical signed form of a Value: no whitespace, object members in
// UTF-16 code unit order of their names, integers only, and only those of at
// most 2^53 - 1 in magnitude (what every JSON implementation reads exactly).
#pragma once

#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "core/result.h"

namespace mb::json {

// Appends the canonical text; on failure `out` holds a prefix to discard and
// the error says which number has no canonical form.
Result<void, Error> append_canonical(Value const& value, std::string& out);

// True when `a` sorts strictly before `b` by UTF-16 code units (both UTF-8).
bool compare_utf16_keys(std::string_view a, std::string_view b);

}  // namespace mb::json
