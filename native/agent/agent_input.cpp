#include "agent/agent_input.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/os_error.h"

namespace mb {

struct AgentInput::Connection {
  struct Line {
    Line(std::string line, LineNotWritten hook, LineSecrecy how)
        : text(std::move(line)), not_written(std::move(hook)), secrecy(how) {}
    Line(Line&&) = default;
    Line& operator=(Line&& other) noexcept {
      wipe();
      text = std::move(other.text);
      not_written = std::move(other.not_written);
      secrecy = other.secrecy;
      return *this;
    }
    ~Line() { wipe(); }

    // A moved-from line is empty: only the last holder wipes.
    void wipe() {
      if (secrecy == LineSecrecy::wiped) OPENSSL_cleanse(text.data(), text.size());
    }

    std::string text;
    LineNotWritten not_written;
    LineSecrecy secrecy;
  };

  std::mutex mutex;  // guards every field below; a leaf lock
  std::condition_variable changed;
  std::deque<Line> queue;
  std::size_t unwritten = 0;  // cost of `queue` and of what is not yet written of the batch under way
  Fd fd;
  Fd closing;  // an eventfd, readable once closed: the thread waits for room or for it
  bool closed = false;
  bool writing = false;    // the thread is in a write on fd
  bool reporting = false;  // the thread runs not_written hooks
  bool cut_off = false;    // past the bound: treated as an agent that stopped
  bool cut_off_taken = false;
  std::optional<std::string> failed;
};

namespace {

using Line = AgentInput::Connection::Line;

// Its place in the queue and the heap blocks of its text and hook, each at
// least 32 bytes with the allocator's header.
static_assert(sizeof(Line) + 2 * 32 <= kQueuedLineCost);

// Lines taken from the queue for one round of writes: many small messages
// leave in one system call.
constexpr std::size_t kMaxBatch = IOV_MAX;

struct Progress {
  std::size_t whole = 0;  // lines written whole
  std::optional<std::string> error;
};

// What a write does when the pipe is full. The descriptor is non-blocking so
// that a sender may write on it (write_now); the thread waits for room in
// poll instead, and the close gives up rather than wait.
enum class Room { wait, give_up };

// Returns once the pipe has room or an error to report (the next write
// tells which), true; false once the connection is closing: the agent is
// being ended, and whoever else holds its input may never read.
bool wait_for_room(int fd, int closing) {
  pollfd ready[2] = {{fd, POLLOUT, 0}, {closing, POLLIN, 0}};
  while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
  }
  return ready[1].revents == 0;
}

// One writev for the batch, continued after short writes and EINTR. Each
// write is taken off `counted`'s unwritten bytes as it happens: an agent that
// reads a long batch is never held to bytes it already has. Waiting for
// room, which only the thread does (with `counted`), ends with the
// connection's close, after which what fits still goes.
Progress write_lines(int fd, std::vector<Line> const& lines, Room room,
                     AgentInput::Connection* counted = nullptr) {
  Progress progress;
  std::size_t offset = 0;  // bytes of lines[progress.whole] already written
  std::vector<iovec> parts;
  parts.reserve(lines.size());
  while (progress.whole < lines.size()) {
    parts.clear();
    for (std::size_t i = progress.whole; i < lines.size(); ++i) {
      std::string const& text = lines[i].text;
      std::size_t const skip = i == progress.whole ? offset : 0;
      parts.push_back(iovec{const_cast<char*>(text.data()) + skip, text.size() - skip});
    }
    ssize_t const n = ::writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && room == Room::wait) {
        if (!wait_for_room(fd, counted->closing.get())) room = Room::give_up;
        continue;
      }
      progress.error = last_os_error().text();
      return progress;
    }
    if (n == 0) {
      progress.error = kWriteTookNoByteText;
      return progress;
    }
    std::size_t done = static_cast<std::size_t>(n);  // bytes, and the own cost of each line written whole
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t const rest = lines[progress.whole].text.size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      offset = 0;
      done += kQueuedLineCost;
      ++progress.whole;
    }
    if (counted) {
      std::lock_guard lock(counted->mutex);
      counted->unwritten -= done;
    }
  }
  return progress;
}

// Once closed: what waits goes out as far as the pipe has room at once, so
// an agent that reads still gets the last answers (the reply to "quit"),
// and one that does not never holds up the close. Lines that do not fit are
// left in `queue`.
void write_without_waiting(Fd const& fd, std::deque<Line>& queue) {
  if (!fd || queue.empty()) return;
  std::vector<Line> batch;
  while (!queue.empty()) {
    batch.clear();
    std::size_t const take = std::min(queue.size(), kMaxBatch);
    std::move(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(batch));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    if (write_lines(fd.get(), batch, Room::give_up).error) return;
  }
}

void writer_thread(std::shared_ptr<AgentInput::Connection> c) {
  std::vector<Line> batch;
  std::vector<Line> not_written;
  std::deque<Line> left;  // dropped at the close, let go outside the lock
  std::optional<std::string> error;
  {
    std::unique_lock lock(c->mutex);
    for (;;) {
      c->changed.wait(lock, [&] { return c->closed || !c->queue.empty(); });
      if (c->closed) {
        // Closed during a write: what waited behind it gets its chance now.
        write_without_waiting(c->fd, c->queue);
        left.swap(c->queue);
        break;
      }
      batch.clear();
      std::size_t const take = std::min(c->queue.size(), kMaxBatch);
      std::move(c->queue.begin(), c->queue.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(batch));
      c->queue.erase(c->queue.begin(), c->queue.begin() + static_cast<std::ptrdiff_t>(take));
      c->writing = true;
      int const fd = c->fd.get();
      lock.unlock();
      Progress const progress = write_lines(fd, batch, Room::wait, c.get());
      lock.lock();
      c->writing = false;
      if (!progress.error) continue;
      // Nothing more goes through a broken pipe; a close or a cut-off
      // meanwhile leaves every waiting request to the disconnect.
      if (!c->cut_off) c->failed = progress.error;
      if (!c->closed && !c->cut_off) {
        std::move(batch.begin() + static_cast<std::ptrdiff_t>(progress.whole), batch.end(),
                  std::back_inserter(not_written));
        std::move(c->queue.begin(), c->queue.end(), std::back_inserter(not_written));
        c->reporting = !not_written.empty();
        error = progress.error;
      }
      c->queue.clear();
      c->unwritten = 0;
      break;
    }
    c->fd.reset();
  }
  for (auto& line : not_written) {
    if (line.not_written) line.not_written(*error);
  }
  if (!not_written.empty()) {
    std::lock_guard lock(c->mutex);
    c->reporting = false;
    c->changed.notify_all();
  }
}

// A line that the pipe takes whole at once (at most PIPE_BUF bytes, which a
// pipe never splits) leaves from the sender when nothing waits before it:
// one system call, and no hand-over to the thread. False when it is longer
// or the pipe has no room: the line then goes through the queue as any
// other. A write that fails otherwise (EPIPE: the agent closed its input or
// ended) is the error.
Result<bool> write_now(int fd, Line const& line) {
  if (line.text.size() > PIPE_BUF) return false;
  ssize_t n;
  do {
    n = ::write(fd, line.text.data(), line.text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) return unexpected(Error{last_os_error()});
  return n == static_cast<ssize_t>(line.text.size());
}

// Drops what `c` still holds and ends its thread; waits only for hooks of
// a failed write that are running, since they reach the Bridge.
void shut(AgentInput::Connection& c) {
  std::deque<Line> dropped;
  std::unique_lock lock(c.mutex);
  c.closed = true;
  // A write under way holds the descriptor and what waits behind it; the
  // thread stops waiting for room, writes that without waiting and closes it.
  if (c.writing) {
    std::uint64_t const one = 1;
    (void)!::write(c.closing.get(), &one, sizeof one);
  } else {
    write_without_waiting(c.fd, c.queue);
    dropped.swap(c.queue);
    c.fd.reset();
  }
  c.changed.notify_all();
  c.changed.wait(lock, [&] { return !c.reporting; });
}

}  // namespace

AgentInput::~AgentInput() { close(); }

Result<void> AgentInput::open(Fd input) {
  int const flags = ::fcntl(input.get(), F_GETFL);
  if (flags == -1 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
    return unexpected(last_os_error());
  }
  auto connection = std::make_shared<Connection>();
  connection->fd = std::move(input);
  connection->closing.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!connection->closing) return unexpected(last_os_error());
  try {
    std::thread(writer_thread, connection).detach();
  } catch (std::system_error const& error) {
    return unexpected(Error{std::string("failed to spawn thread: ") + error.what()});
  }
  std::shared_ptr<Connection> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(current_, std::move(connection));
  }
  if (previous) shut(*previous);
  return {};
}

bool AgentInput::is_open() {
  std::lock_guard lock(mutex_);
  return current_ != nullptr;
}

Result<void> AgentInput::send(std::string text, LineNotWritten not_written, LineSecrecy secrecy) {
  // Made first, so a refused secret line is wiped as well.
  Line line(std::move(text), std::move(not_written), secrecy);
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = current_;
  }
  if (!connection) return unexpected(Error{kNotConnectedText});
  bool wake = false;
  std::deque<Line> dropped;  // let go outside the lock
  {
    std::lock_guard lock(connection->mutex);
    if (connection->closed) return unexpected(Error{kNotConnectedText});
    if (connection->failed) return unexpected(Error{*connection->failed});
    // Under the lock: no other write on the pipe meanwhile, so order holds.
    if (connection->queue.empty() && !connection->writing) {
      auto written = write_now(connection->fd.get(), line);
      if (!written) {
        // Nothing more goes through this pipe, as after a failed write of the thread.
        connection->failed = written.error().text();
        return unexpected(std::move(written).error());
      }
      if (*written) return {};
    }
    std::size_t const cost = line.text.size() + kQueuedLineCost;
    if (cost > max_unwritten_ - std::min(connection->unwritten, max_unwritten_)) {
      // An agent this far behind has stopped reading: its backlog would
      // otherwise grow with everything sent to it. The batch under way stays
      // with the thread until the agent's end breaks its write.
      connection->cut_off = true;
      connection->failed = kAgentStoppedText;
      dropped.swap(connection->queue);
      for (auto const& gone : dropped) connection->unwritten -= gone.text.size() + kQueuedLineCost;
      return unexpected(Error{kAgentStoppedText});
    }
    connection->unwritten += cost;
    connection->queue.push_back(std::move(line));
    // The thread waits only on an empty queue: one wake-up per batch.
    wake = connection->queue.size() == 1;
  }
  if (wake) connection->changed.notify_all();
  return {};
}

bool AgentInput::take_cut_off() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = current_;
  }
  if (!connection) return false;
  std::lock_guard lock(connection->mutex);
  if (!connection->cut_off || connection->cut_off_taken) return false;
  connection->cut_off_taken = true;
  return true;
}

void AgentInput::close() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::exchange(current_, nullptr);
  }
  if (connection) shut(*connection);
}

}  // namespace mb
