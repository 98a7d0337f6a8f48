// The desktop's table of the agent's host requests: on the main thread, one
// at a time, windows, quit and relaunch, reveal, surface, clipboard, update
// readiness, the frontend root and external links; on the blocking pool the
// process metrics, file dialogs and message boxes (worker_requests.h).
#pragma once

#include <memory>
#include <string>

#include "core/json/json_value.h"
#include "framework/app_handle.h"
#include "agent/host_request.h"

namespace mb {

class Bridge;

inline constexpr char kNativeSurfaceEvent[] = "pinewell-native";
inline constexpr char kNativePickerText[] = "This system uses the native application picker.";

// Every host request the desktop serves, for the reader to look up.
HostRequestTable desktop_host_requests();

// Makes the table managed state of the application (once).
void install_host_request_handlers(fw::AppHandle const& app);

}  // namespace mb
