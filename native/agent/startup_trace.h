// The startup trace: one "<pid> <step>\n" line per start-up step, appended
// to the file named by PINEWELL_STARTUP_TRACE. Never fails, never blocks
// start-up: every error is dropped.
#pragma once

#include <string_view>

namespace mb {

void write_startup_trace(std::string_view step);

}  // namespace mb
