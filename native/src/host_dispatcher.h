// The agent's host requests that run on the main thread, one at a time:
// windows, quit and relaunch, reveal, surface, clipboard, update readiness,
// the frontend root and external links.
#pragma once

#include <memory>
#include <string>

#include "core/json_value.h"
#include "framework/app_handle.h"
#include "src/agent/host_request.h"

namespace mb {

struct Bridge;

inline constexpr char kNativeSurfaceEvent[] = "pinewell-native";

// Main thread. The outcome of one request: a value, or the English error text.
HostReply handle_host_request(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                              std::string const& method, json::Value args);

// Every performer of host requests, for the reader to look up.
HostRequestHandlers desktop_host_request_handlers();

// Makes them managed state of the application (once).
void install_host_request_handlers(fw::AppHandle const& app);

}  // namespace mb
