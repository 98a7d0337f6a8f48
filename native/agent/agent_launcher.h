// Starting the agent service: its boot plan from what is on disk (boot_plan.h:
// the installed runtime checked, the release the update component chose),
// then the connection: read the vault key and the display layout, spawn the
// agent, send the bootstrap and start its four threads; and the restart a
// page asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/fd.h"
#include "core/result.h"
#include "framework/app_handle.h"
#include "agent/launch_status.h"

namespace mb {

class Bridge;
struct BootRecord;

inline constexpr char kAlreadyConnectedText[] = "The agent service is already connected.";
inline constexpr char kStartupFailedTitle[] = "Marrowbay \xC2\xB7 Startup failed";
inline constexpr char kUpdateDeferredTitle[] = "Marrowbay \xC2\xB7 Update deferred";
inline constexpr char kStillConnectedText[] = "The service is still connected.";

// One launch, blocking the calling thread (never the main thread). Holds the
// Bridge's launch (hold_launch) throughout; reports its progress to `status`.
Result<void> launch_agent_service(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                               LaunchStatus const& status);

// The threads of a connected agent service (readiness watchdog, reader, the
// watch of its end where it has a process handle, screen poll); the writer of
// its input is the Bridge's (agent_input.h). The reader takes the agent's
// output and its process handle (agent_reader_thread). Events that earlier
// agents left waiting for the pages are dropped first.
// The first that cannot start is the error, "failed to spawn thread: ...",
// as is a process handle that cannot be had for the watch; the caller then
// disconnects the agent.
Result<void> start_agent_threads(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                 std::uint64_t generation, std::shared_ptr<BootRecord> record, Fd output,
                                 Fd agent);

// The backend thread: the first launch, and the report of its failure.
void backend_start_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge, LaunchStatus status);

// A start that failed: "Could not start Marrowbay: <text>" on standard
// error, the application set quitting, and the "Startup failed" box with
// the translated text, not waited for. For a failed first launch, and for
// an agent that ended before it made the main window.
void report_failed_start(fw::AppHandle const& app, Bridge& bridge, std::string const& text);

// The same for a start that cannot go on before the application is built
// (main thread): the line on standard error, then the box, translated with
// the catalogue of `resource_dir`, which this thread runs until it is closed.
void report_failed_start_before_app(std::optional<std::filesystem::path> const& resource_dir,
                                    std::string const& text);

// Blocking pool: a fresh launch once no agent service is connected. One that
// fails says why on standard error as a failed first launch does, unless the
// application is quitting; the page's call is rejected with the same text.
Result<void> restart_service_task(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge,
                                               LaunchStatus const& status);

}  // namespace mb
