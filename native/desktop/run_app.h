// The desktop application's run sequence: isolated-profile check, trace,
// Bridge, application context on an 8 MiB-stack thread, identifier, the
// registrations in their fixed order (plugins, the two schemes, the page
// commands, the setup that installs the host requests and opens the startup
// window, which starts the first launch), build and the event loop.
#pragma once

#include <string>
#include <vector>

namespace mb {

// `args` holds every process argument, the program name first. Returns the
// exit status after a refused isolated profile or a failed build (1); every
// other path ends the process inside the event loop.
int run_app(std::vector<std::string> const& args);

}  // namespace mb
