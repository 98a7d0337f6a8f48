// The writing side of the channel to the agent service: one compact JSON
// object per line on its standard input, members in byte order at every
// depth, at most 64 MiB of text before the line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "core/result.h"
#include "src/host_request.h"
#include "src/screen_queue.h"

namespace mb {

struct Bridge;

inline constexpr std::size_t kMaxAppMessageBytes = 67'108'864;
inline constexpr char kMessageTooLargeText[] = "App message exceeds the native bridge limit.";
inline constexpr char kNotConnectedText[] = "Agent service is not connected.";

// Writes the text, then the line feed, looping over short and interrupted
// writes. The system's error text on failure.
Result<void, std::string> write_line(int fd, std::string_view text);

// The one way to write to the agent service. Any thread; holds the writer
// lock for the whole line, so lines of different senders never interleave.
Result<void, std::string> send_app_message(Bridge& bridge, json::Value const& message);

// As send_app_message, for a message that carries a secret: its text is
// built in one buffer that never moves and is wiped once written.
Result<void, std::string> send_secret_app_message(Bridge& bridge, json::Value const& message);

// Answers one host request; a failed write is dropped.
void send_host_result(Bridge& bridge, std::uint64_t id, HostReply outcome);

// The screen writer thread of one agent service.
void agent_writer_thread(std::shared_ptr<Bridge> bridge, ScreenReceiver queue, std::uint64_t generation);

}  // namespace mb
