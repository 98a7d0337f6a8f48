// How a test body that runs in a process of its own (a "threadsafe" death
// test, started afresh with no other test's threads) reports: exit status 0
// when it passed, else 1 with why on standard error, which the failure shows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mb {

[[noreturn]] inline void finish(bool passed, std::string const& why) {
  if (!passed) std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(passed ? 0 : 1);
}

}  // namespace mb
