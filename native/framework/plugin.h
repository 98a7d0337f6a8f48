// A plugin: named, set up during the build in registration order, told of
// every run event, and optionally bringing a page interface.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace mb::fw {

class AppHandle;
class RunEvent;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Main thread, during build(). An error fails the build with
  // "failed to initialize plugin `NAME`: TEXT".
  virtual Result<void> setup(AppHandle const& app) = 0;
  // Main thread, for every run event, before the application's own callback.
  virtual void on_run_event(AppHandle const& /*app*/, RunEvent& /*event*/) {}
  // Script attached to the page API object; guarded by the framework so that
  // it runs only where that object exists (top frame, document start).
  virtual std::string page_script() const { return {}; }
};

}  // namespace mb::fw
