// The startup window: a small undecorated window showing the embedded startup
// page in the user's palette and language while the engine starts behind it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "core/result.h"
#include "framework/app_handle.h"
#include "framework/window.h"
#include "localization/translation.h"
#include "agent/launch_status.h"

namespace mb {

class Bridge;

inline constexpr std::string_view kStartupLabel = "startup";
inline constexpr std::string_view kStartupStatusEvent = "pinewell:startup-status";

// The page's texts, translated once at setup into the boot script.
inline constexpr std::array<std::string_view, 7> kStartupTexts = {
    "YOUR SPACE TO BUILD",
    "Opening your workspace",
    "Bringing your projects and saved work into view.",
    "Preparing Marrowbay",
    "Copy",
    "Paste",
    "Text actions",
};

// {"locale": tag, "strings": {source: translation}} for the seven texts.
json::Value build_boot_locale(std::string const& tag, TranslationTable const& table);

// "window.__PINEWELL_BOOT_APPEARANCE__=<json>;window.__MARROW_BOOT_LOCALE__=<json>;"
std::string build_boot_script(json::Value const& appearance, json::Value const& boot_locale);

// The boot script from the data directory's settings and the catalogue folder.
std::string startup_boot_script(std::filesystem::path const& data_dir,
                                std::optional<std::filesystem::path> const& resource_dir);

// {"detail": ..., "title": ...}, both translated with `table`.
std::string startup_status_payload(TranslationTable const& table, std::string_view title, std::string_view detail);

// The window's attributes with the given boot script.
fw::WindowOptions startup_window_options(std::string boot_script);

// What the setup step starts on a thread of its own once the window is up.
using BackendStart = std::function<void(fw::AppHandle, std::shared_ptr<Bridge>)>;

// The setup step (main thread): opens the startup window, then starts
// `backend` on a new detached thread. Always succeeds.
Result<void> setup_startup_window(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                  BackendStart const& backend);

// Closing the startup window quits the application with status 0.
void on_startup_window_event(fw::AppHandle const& app, Bridge& bridge, fw::WindowEvent const& event);

// Translates both texts with the catalogue as it is now and sends them to the
// startup page. Any thread; a status nobody receives is lost silently.
void emit_startup_status(fw::AppHandle const& app, std::string_view title, std::string_view detail);

// A launch's status reports, sent to the startup page with emit_startup_status.
LaunchStatus startup_status_reporter(fw::AppHandle app);

}  // namespace mb
