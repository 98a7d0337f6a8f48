// The writing side of the channel to the agent service: one compact JSON
// object per line on its standard input, members in byte order at every
// depth, at most 64 MiB of text before the line feed. Lines go through the
// Bridge's send (agent_input.h), in the order they were sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_value.h"
#include "core/result.h"
#include "agent/agent_input.h"
#include "agent/host_request.h"

namespace mb {

class Bridge;

inline constexpr std::size_t kMaxAppMessageBytes = 67'108'864;
inline constexpr char kMessageTooLargeText[] = "App message exceeds the native bridge limit.";

// The one way to write to the agent service. Any thread, the main thread
// included: it writes the whole line at once or queues it, and never waits
// for the pipe. `not_written` runs on the writer's thread if a queued line's
// write fails.
Result<void> send_app_message(Bridge& bridge, json::Value const& message, LineNotWritten not_written = {});

// As send_app_message, for a message that carries a secret: its text is
// built in one buffer that never moves and is wiped once written or dropped.
Result<void> send_secret_app_message(Bridge& bridge, json::Value const& message);

// Answers one host request that came in on the connection of `generation`;
// once that connection is retired the answer is dropped, since its id means
// nothing to the next agent. A failed write is dropped too.
void send_host_result(Bridge& bridge, std::uint64_t generation, std::uint64_t id, HostReply outcome);

}  // namespace mb
