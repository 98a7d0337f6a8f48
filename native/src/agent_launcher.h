// Starting the agent service: locate and check the installed runtime, let the
// update component choose the release, read the vault key and the display
// layout, spawn the agent, send the bootstrap and start its four threads.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "framework/app_handle.h"

namespace mb {

struct Bridge;

inline constexpr char kAlreadyConnectedText[] = "The agent service is already connected.";
inline constexpr char kAppClosingText[] = "The app is closing.";
inline constexpr char kEngineMissingText[] = "The verified native engine is missing from this installation.";
inline constexpr char kStartupFailedTitle[] = "Marrowbay \xC2\xB7 Startup failed";
inline constexpr char kUpdateDeferredTitle[] = "Marrowbay \xC2\xB7 Update deferred";

// One launch, blocking the calling thread (never the main thread). Holds the
// Bridge's launch_lock throughout.
Result<void> launch_agent_service(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge);

// The backend thread: the first launch, and the report of its failure.
void backend_start_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge);

}  // namespace mb
