// The reader thread of one agent service: reads its output line by line and
// acts on "host", "event" and "result" messages; at the end of the stream, or
// when the framing breaks, it disconnects the agent service and tells the pages.
#pragma once

#include <cstdint>
#include <memory>

#include "core/fd.h"
#include "framework/app_handle.h"
#include "agent/host_request.h"

namespace mb {

class Bridge;

inline constexpr char kServiceStoppedEvent[] = "pinewell-service-stopped";
inline constexpr char kServiceStoppedText[] = "The agent service stopped. Your saved work is retained.";

// The thread body; owns `output` and `agent` (the agent's process handle,
// none where the system gives none) and closes them when it ends. The
// connection ends at the end of the output or, after what the agent wrote,
// at the agent's own end, whoever else holds its output open.
void agent_reader_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge, Fd output, Fd agent,
                         std::uint64_t generation);

// Watches the agent's process (`agent`, its process handle) until it ends,
// then ends the reader's wait for room for the agent's events, the event
// source numbered `generation`: the reader then reads what the agent left
// without waiting for the pages and ends the connection, however far behind
// the pages are. Owns `agent` and closes it when it ends.
void agent_end_watch_thread(fw::AppHandle app, Fd agent, std::uint64_t generation);

// Main thread: performs one request through the installed table and answers it.
void run_host_request_on_main(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, HostRequest request);

}  // namespace mb
