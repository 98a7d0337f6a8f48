// The reading side of the channel's framing: lines of at most 64 MiB (line
// feed included) cut from the agent service's standard output, and the
// decoding of one line as an Envelope, a HostRequest or a result's outcome.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "agent/host_request.h"
#include "agent/pending_requests.h"

namespace mb {

inline constexpr std::size_t kMaxAgentLineBytes = 67'108'864;
inline constexpr char kIncompleteMessageText[] = "Incomplete native app message.";
inline constexpr char kInvalidEncodingText[] = "Invalid native app message encoding.";

// Cuts the stream into lines. Owns nothing: the caller owns the descriptors.
class LineReader {
 public:
  // `writer`, when not -1, is a process handle (pidfd) of the stream's
  // writer: once that process has ended, the stream ends after the bytes it
  // left in the pipe, whoever else still holds the pipe open; `fd` is then
  // made non-blocking.
  explicit LineReader(int fd, std::size_t max_line = kMaxAgentLineBytes, int writer = -1);

  // The next whole line with its line feed (valid until the next call or
  // release()), none at a clean end of the stream, or the error that ends
  // the connection. The memory of a large line is given back at the next
  // call, not kept for the lines after it.
  Result<std::optional<std::string_view>> next_line();

  // Hands over the current line's text, which the reader no longer holds.
  std::string release() { return std::exchange(line_, std::string()); }

 private:
  // One read into buffer_; 0 at the end of the stream.
  Result<std::size_t> fill();

  int fd_;
  std::size_t max_line_;
  int writer_;
  std::optional<std::size_t> left_;  // once the writer has ended: bytes it left unread
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0, end_ = 0;  // unread bytes of buffer_
  std::string line_;
};

// One line as the reader decodes it; strings only where the member is one.
struct Envelope {
  std::optional<std::string> type;
  std::optional<std::uint64_t> id;
  std::optional<std::string> window;
  std::optional<std::string> channel;
  std::optional<std::string> error;
  std::optional<std::string_view> value;  // raw JSON text; null counts as absent
};

// None when the line is no Envelope: not one JSON object or six-element
// array, a member named twice, or too deep nesting in a decoded member.
std::optional<Envelope> decode_envelope(std::string_view line);

// A "host" line read again as a plain value; none when it is nested too deep.
std::optional<HostRequest> read_host_request(std::string_view line);

// The member "args" of a "host" line as written, "null" when it has none;
// the later one when it is named twice, as read_host_request reads it.
std::string host_args_text(std::string_view line);

// What a "result" line completes its request with: the value's own text
// ("null" when it has none); none when the value is nested too deep (the
// line is dropped).
std::optional<AgentReply> result_outcome(Envelope const& envelope);

}  // namespace mb
