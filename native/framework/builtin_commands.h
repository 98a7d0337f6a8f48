// The framework's own "plugin:..." commands (framework-internal).
#pragma once

#include "framework/commands.h"
#include "framework/window_impl.h"

namespace mb::fw {

// Main thread. Answers `call` when its key is a framework command; false
// for a key the framework does not know.
bool run_builtin_command(Invocation const& call, Window::Impl& caller);

}  // namespace mb::fw
