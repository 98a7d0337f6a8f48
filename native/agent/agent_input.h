// The agent service's standard input: whole lines written in the order they
// were sent. A short line that finds nothing waiting before it and room in
// the pipe is written by its sender; the rest are queued for the connection's
// one writer thread, which writes what waits a batch per writev. No sender
// ever waits for the pipe, so an agent that stops reading holds up only that
// thread; a write it holds up ends at the close, even while a descendant of
// the agent holds the pipe without reading. What waits for one agent is
// bounded: past kMaxUnwrittenBytes the connection is cut off, as if the
// agent had stopped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/fd.h"
#include "core/result.h"

namespace mb {

// A line sent while no agent service is connected.
inline constexpr char kNotConnectedText[] = "Agent service is not connected.";
// What a request to an agent that stopped, or was cut off, ends with.
inline constexpr char kAgentStoppedText[] = "The agent service stopped. Saved work is retained.";

// Bytes of lines sent to one agent and not yet written to its pipe, each
// line with what it holds beside its text, past which it counts as stopped:
// four times the longest line, so an agent that reads is not cut off for a
// few large messages at once.
inline constexpr std::size_t kMaxUnwrittenBytes = 268'435'456;
// What each waiting line counts beside its text: what it holds in memory
// besides, so that many tiny lines cannot hold far more than the bound. The
// unused end of a text's buffer is not counted: a buffer reserved ahead (a
// secret line's) holds only the pages its text touched.
inline constexpr std::size_t kQueuedLineCost = 160;
// Why a connection past that bound ends, on standard error.
inline constexpr char kCutOffReason[] = "it left more than 256 MiB of messages unread.";

// Runs on the writer thread, with the system's error text, for a queued line
// that could not be written whole.
using LineNotWritten = std::function<void(std::string const& error)>;

// A wiped line carries a secret: its bytes are overwritten once written or
// dropped, whatever becomes of it.
enum class LineSecrecy { plain, wiped };

class AgentInput {
 public:
  struct Connection;  // one pipe with its queue and its thread

  explicit AgentInput(std::size_t max_unwritten = kMaxUnwrittenBytes) : max_unwritten_(max_unwritten) {}
  AgentInput(AgentInput const&) = delete;
  AgentInput& operator=(AgentInput const&) = delete;
  ~AgentInput();

  // Takes over the write end of the agent's standard input, a pipe (whose
  // short writes are never split), makes it non-blocking and starts its
  // writer thread; fails (closing `input`) when either cannot be done.
  Result<void> open(Fd input);

  // From open() until close(), also after a failed write.
  bool is_open();

  // Writes one message with its line feed at once or queues it; never waits
  // for the pipe. Fails while closed with "Agent service is not connected.",
  // with the error text of its own write when that fails other than for a
  // full pipe (EPIPE once the agent closed its input), and after a failed
  // write with that write's error text. A line that would
  // leave more than `max_unwritten` bytes waiting cuts the connection off:
  // what waits is dropped without its not_written hooks (the requests are
  // the disconnect's to fail), and this send and every later one fail with
  // kAgentStoppedText.
  Result<void> send(std::string line, LineNotWritten not_written = {}, LineSecrecy secrecy = LineSecrecy::plain);

  // True once, to the first caller after the current connection was cut
  // off: that caller ends the agent.
  bool take_cut_off();

  // Writes what waits as far as the pipe has room without waiting, drops the
  // rest and closes the write end: at once when no write is under way, else
  // as soon as that write returns.
  void close();

 private:
  std::size_t const max_unwritten_;
  std::mutex mutex_;  // guards current_; a leaf lock, never held with a connection's own
  std::shared_ptr<Connection> current_;
};

}  // namespace mb
