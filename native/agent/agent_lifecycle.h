// How an agent service ends: the one disconnect, the readiness watchdog and
// the exit handshake with the framework.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"
#include "localization/translation.h"
#include "agent/agent_input.h"
#include "agent/host_request.h"

namespace mb {

class Bridge;
struct BootRecord;

inline constexpr std::chrono::seconds kWatchdogWait{180};

// Bridge::disconnect, the one disconnect, under the name its callers use;
// the wait status of the agent it ended, if it ended one.
std::optional<int> disconnect_agent(Bridge& bridge);

// One line on standard error for a disconnect the host decides on, saying
// why: "Disconnected the agent service: <reason>".
void report_disconnect(std::string_view reason);

// The watchdog thread of one launch: without "update-ready" within 180
// seconds it disconnects the agent, rolls a trial back and tells the pages.
void engine_start_watchdog(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::uint64_t generation,
                           std::shared_ptr<BootRecord> record);

// The watchdog's body with its wait given (the thread above passes
// kWatchdogWait; tests pass less), checking once a second. On expiry, holding the launch, it disconnects,
// reports a trial's failure and hands the service-error text, translated
// with the table `load_table` gives then, to `tell_pages`.
void watch_engine_start(Bridge& bridge, std::uint64_t generation, BootRecord const& record,
                        std::chrono::nanoseconds wait, std::function<TranslationTable()> const& load_table,
                        std::function<void(std::string message)> const& tell_pages);

// Main thread: an exit request becomes "app-quit" to the agent service unless
// the application is already quitting; the exit itself stops the agent.
void on_run_event(fw::AppHandle const& app, fw::RunEvent& event, std::shared_ptr<Bridge> const& bridge);

// The host request "update-ready": confirms the boot (and a trial) when the
// engine names the booted version.
HostReply answer_update_ready(Bridge& bridge, json::Value const& args);

}  // namespace mb
