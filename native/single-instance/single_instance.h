// Only one desktop application per application identifier on the session bus:
// a second launch hands its arguments and working directory to the first over
// D-Bus and exits. Registered as the framework plugin "single-instance".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.h"

namespace mb::fw {
class AppHandle;
}

namespace mb::single_instance {

inline constexpr std::string_view kPluginName = "single-instance";
inline constexpr std::string_view kInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kMethod = "ExecuteCallback";
inline constexpr std::string_view kForwardFailed = "failed to forward arguments to the running instance: ";

// "<identifier>.SingleInstance"
std::string bus_name(std::string_view identifier);
// The bus name with '.' as '/' and '-' as '_', led by "/".
std::string object_path(std::string_view bus_name);

// Runs on the handler's own D-Bus thread, not on the main thread.
using Callback = std::function<void(fw::AppHandle const& app, std::vector<std::string> argv, std::string cwd)>;

std::unique_ptr<fw::Plugin> make_plugin(Callback callback);

}  // namespace mb::single_instance
