// The pages' own commands: desktop_invoke (a call to the agent service),
// desktop_restart_service and text_clipboard. Each checks the calling window
// and, except the startup window's clipboard, the page's address first.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/commands.h"

namespace mb {

class Bridge;

inline constexpr char kUntrustedWindowText[] = "Untrusted app window.";
inline constexpr char kUntrustedOriginText[] = "Untrusted app origin.";
inline constexpr char kClipboardWindowText[] = "Clipboard text is available only in the application window.";
inline constexpr char kClipboardOriginText[] = "Untrusted clipboard origin.";
inline constexpr char kMissingClipboardText[] = "Missing clipboard text";
inline constexpr char kClipboardTooLargeText[] = "Select a smaller amount of text to copy.";
inline constexpr char kUnknownClipboardActionText[] = "Unknown clipboard text action.";
inline constexpr std::size_t kMaxClipboardTextBytes = 2'000'000;

// The window and origin rules; none when the call may go ahead.
std::optional<std::string> invoke_refusal(std::string_view label, std::string_view channel,
                                          Result<std::string> const& page_url);
std::optional<std::string> restart_refusal(std::string_view label, Result<std::string> const& page_url);
std::optional<std::string> clipboard_refusal(std::string_view label, Result<std::string> const& page_url);

// Answers the three commands; false for any other name. Finds the Bridge in
// the application's managed state.
bool invoke_handler(fw::Invocation const& call);

}  // namespace mb
