// The desktop application's run sequence: isolated-profile check, trace,
// Bridge, application context on an 8 MiB-stack thread, identifier, the
// registrations in their fixed order, build and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "framework/app.h"

namespace mb {

struct Bridge;

// The agent-facing parts the host plugs into the application; an empty one
// is left out of the registration.
struct RunHooks {
  fw::UriSchemeHandler image_scheme;  // "pinewell-image"
  fw::CommandHandler invoke_handler;  // the page commands
  std::function<Result<void>(fw::AppHandle const&, std::shared_ptr<Bridge> const&)> setup;
  std::function<void(fw::AppHandle const&, fw::RunEvent&, std::shared_ptr<Bridge> const&)> on_run_event;
};

// `args` holds every process argument, the program name first. Returns the
// exit status after a refused isolated profile or a failed build (1); every
// other path ends the process inside the event loop.
int run_app(std::vector<std::string> const& args, RunHooks hooks = {});

}  // namespace mb
