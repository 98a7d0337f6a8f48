// The windows the agent service asks for: the main window with the engine's
// frontend and transparent always-on-top pet windows ("pet-..."), the
// operations on them, the main window's geometry, and the window events that
// go back to the agent service.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json/json_value.h"
#include "framework/app_handle.h"
#include "framework/window.h"
#include "agent/host_request.h"

namespace mb {

class Bridge;

inline constexpr char kMainPage[] = "pinewell://localhost/index.html";
inline constexpr char kPetPage[] = "pinewell://localhost/src/pet.html";
inline constexpr char kAppTitle[] = "Marrowbay";
inline constexpr char kWindowClosedText[] = "Window closed";
inline constexpr char kUnknownWindowActionText[] = "Unknown window action";
inline constexpr char kGeometryMainOnlyText[] = "Window geometry is limited to the main workspace.";

// "window.__PINEWELL_PLATFORM__=...;window.__PINEWELL_WINDOW__=...;window.__PINEWELL_BOOT_APPEARANCE__=...;"
std::string window_boot_script(std::string const& label, json::Value const& appearance);

// The attributes of a new window from the request's args. `isolated` is the
// isolated profile's folder when one is selected.
fw::WindowOptions app_window_options(std::string const& label, json::Value const& args, std::string boot_script,
                                     std::optional<std::filesystem::path> const& isolated);

// The host requests (main thread).
HostReply window_create(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, json::Value const& args);
HostReply window_op(fw::AppHandle const& app, json::Value const& args);
HostReply window_geometry(fw::AppHandle const& app, json::Value const& args);

// Main thread: reports a close request (kept open while the agent service
// got the message) and every move or resize to the agent service.
void forward_window_event(fw::AppHandle const& app, Bridge& bridge, std::string const& label,
                          fw::WindowEvent const& event);

}  // namespace mb
