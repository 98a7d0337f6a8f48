// This test program's own unlinkat, mkdirat, mkdir and read, which act on
// a chosen folder or file at an exact call: a mount that comes or goes there, or a
// disk error the call then returns, before the call would reach the kernel.
#pragma once

#include <functional>
#include <string>

namespace mb::updates::testing {

enum class Call { unlinkat, mkdirat, mkdir, read };

// Fires once, at the first call of `call` that names `target` itself
// (unlinkat, mkdirat, read of the file) or an item in it (unlinkat, mkdir): `action` runs
// before the call, or with `after` right after it. With `fail_with` (not
// `after`) the call then fails with that errno instead of reaching the
// kernel.
struct CallHook {
  Call call;
  std::string target;
  std::function<void()> action = [] {};
  bool after = false;
  int fail_with = 0;
  bool fired = false;
};

// Arms a hook for the length of a scope.
class ArmedHook {
 public:
  explicit ArmedHook(CallHook& hook);
  ~ArmedHook();
  ArmedHook(ArmedHook const&) = delete;
  ArmedHook& operator=(ArmedHook const&) = delete;
};

}  // namespace mb::updates::testing
