/*
 * Cuts a pipe's byte stream into lines and reads the JSON messages they carry. LineReader refills
 * a buffer through fill and assembles one line per next_line call. decode_envelope sorts a line's
 * members but leaves "value" as raw text, which result_outcome later turns into the reply;
 * read_host_request and host_args_text take the id, method and arguments from a line instead. Bad
 * input comes back as an error, an empty optional or the text "null", depending on the function.
 */
#include "agent/channel_framing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "core/os_error.h"
#include "core/json/json_cursor.h"
#include "core/json/json_reader.h"
#include "core/unicode.h"
#include "agent/channel_writer.h"

namespace mb {
namespace {

// The outer object or array is one level; with 128 up to 127 levels pass.
constexpr std::size_t kLineDepthLimit = json::kDefaultDepthLimit;
// A member sits one level below the outer container.
constexpr std::size_t kMemberDepthLimit = kLineDepthLimit - 1;
// The line buffer kept from one line to the next: ordinary lines reuse it.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

enum class Member { type, id, window, channel, error, value, other };

// Names match exactly. An unknown one is not an error, so a message in object form may carry
// further members.
Member member_of(std::string_view name) {
  if (name == "type") return Member::type;
  if (name == "id") return Member::id;
  if (name == "window") return Member::window;
  if (name == "channel") return Member::channel;
  if (name == "error") return Member::error;
  if (name == "value") return Member::value;
  return Member::other;
}

// A value of another type counts as absent, not as an error: {"type":5} still decodes, with no
// type set.
std::optional<std::string> string_of(json::Value const& value) {
  if (auto const* text = value.as_string()) return std::string(*text);
  return std::nullopt;
}

// Stores one member's raw value; false when it breaks the nesting rule.
bool store(Envelope& envelope, Member member, std::string_view raw) {
  if (member == Member::value) {
    // An explicit null and a missing member end up the same. The value is not parsed, so its depth
    // goes unchecked until result_outcome.
    if (raw != "null") envelope.value = raw;
    return true;
  }
  auto parsed = json::parse(raw, kMemberDepthLimit);
  if (!parsed) return false;
  switch (member) {
    case Member::type: envelope.type = string_of(*parsed); break;
    case Member::id:
      // An id that is no unsigned integer, such as -1 or "7", leaves the field unset and the
      // message still decodes.
      if (auto const* id = parsed->as_u64()) envelope.id = *id;
      break;
    case Member::window: envelope.window = string_of(*parsed); break;
    case Member::channel: envelope.channel = string_of(*parsed); break;
    case Member::error: envelope.error = string_of(*parsed); break;
    default: break;
  }
  return true;
}

// Skips the four JSON whitespace characters. A blank line gives '\0', which matches neither
// bracket, so decode_envelope refuses it.
char first_token(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return '\0';
}

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line, int writer) : fd_(fd), max_line_(max_line), writer_(writer) {
  // Else a read would wait for whoever else holds the pipe open.
  if (writer < 0) return;
  // Added to the flags already set. An empty pipe then answers EAGAIN, which is what leads fill to
  // poll both descriptors.
  if (int const flags = ::fcntl(fd, F_GETFL); flags != -1) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns the number of bytes read, or 0 at the end. It reads first and polls only when the pipe
// is empty. Once the writer has ended, left_ counts what remains: with 100 bytes left and room for
// them, one read takes left_ to 0 and the next call reports the end, even if another process still
// holds the pipe open.
Result<std::size_t> LineReader::fill() {
  for (;;) {
    std::size_t want = buffer_.size();
    if (left_) {
      if (*left_ == 0) return std::size_t{0};
      want = std::min(want, *left_);
    }
    ssize_t const n = ::read(fd_, buffer_.data(), want);
    if (n >= 0) {
      if (left_) *left_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // Only this reader takes from the pipe: what was counted stays there.
    if (errno != EAGAIN || left_) return unexpected(Error{last_os_error()});
    // Waits without a timeout. poll ignores a negative descriptor, so without a writer only the
    // pipe is watched.
    pollfd waits[2] = {{fd_, POLLIN, 0}, {writer_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error{last_os_error()});
    }
    // If only the pipe is ready, the loop just reads again.
    if (waits[1].revents != 0) {
      // Everything the writer wrote before it ended is in the pipe now.
      int unread = 0;
      if (::ioctl(fd_, FIONREAD, &unread) != 0) return unexpected(Error{last_os_error()});
      left_ = static_cast<std::size_t>(unread);
    }
  }
}

// Returns the line with its line feed, nothing at a clean end, or an error if the stream stops
// inside a line. The view points into line_ and lasts until the next call. Bytes after the feed
// wait in the buffer: from "ab\ncd" the first call gives "ab\n", and the second starts with "cd"
// and refills until a feed arrives.
Result<std::optional<std::string_view>> LineReader::next_line() {
  // A buffer the size of the largest line so far would be kept for good.
  if (line_.capacity() > kKeptLineCapacity) line_ = std::string();
  line_.clear();
  for (;;) {
    if (begin_ == end_) {
      auto got = fill();
      if (!got) return unexpected(std::move(got).error());
      if (*got == 0) {
        if (line_.empty()) return std::optional<std::string_view>();
        return unexpected(Error{kIncompleteMessageText});
      }
      begin_ = 0;
      end_ = *got;
    }
    char const* start = buffer_.data() + begin_;
    std::size_t available = end_ - begin_;
    auto const* feed = static_cast<char const*>(std::memchr(start, '\n', available));
    // The feed counts towards the limit: with max_line_ at 10, nine bytes and a feed pass, ten and
    // a feed do not.
    std::size_t const take = feed ? static_cast<std::size_t>(feed - start) + 1 : available;
    // Enforced while reading: never more than the limit is held.
    if (line_.size() + take > max_line_) return unexpected(Error{kMessageTooLargeText});
    line_.append(start, take);
    begin_ += take;
    if (feed) break;
  }
  // Checked on the whole line, since one character's bytes may be split between two reads.
  if (!is_valid_utf8(line_)) return unexpected(Error{kInvalidEncodingText});
  return std::optional<std::string_view>(line_);
}

// Accepts an object, whose members may come in any order or be missing, or an array of exactly six
// elements read by position.
std::optional<Envelope> decode_envelope(std::string_view line) {
  Envelope envelope;
  // Skipped members and "value" need only be well-formed, at any depth.
  json::Cursor cursor(line, json::kNoDepthLimit);
  char const opening = first_token(line);
  if (opening == '{') {
    std::unordered_set<std::string> seen;
    bool deep = false;
    auto read = cursor.read_map([&](std::string_view name, json::Cursor& inner) -> json::ReadStatus {
      // Applies to unknown names as well, since it comes before they are sorted out.
      if (!seen.emplace(name).second) return unexpected(inner.error("duplicate field"));
      Member const member = member_of(name);
      if (member == Member::other) return inner.skip();
      auto raw = inner.read_raw();
      if (!raw) return unexpected(raw.error());
      if (!store(envelope, member, *raw)) {
        deep = true;
        return unexpected(inner.error("recursion limit exceeded"));
      }
      return {};
    });
    if (!read || deep) return std::nullopt;
  } else if (opening == '[') {
    // This order is the array form's meaning; moving an entry would put values into the wrong
    // fields.
    constexpr Member kPositions[] = {Member::type, Member::id,    Member::window,
                                     Member::channel, Member::error, Member::value};
    std::size_t index = 0;
    auto read = cursor.read_array([&](json::Cursor& inner) -> json::ReadStatus {
      if (index >= std::size(kPositions)) return unexpected(inner.error("trailing characters"));
      auto raw = inner.read_raw();
      if (!raw) return unexpected(raw.error());
      if (!store(envelope, kPositions[index++], *raw)) return unexpected(inner.error("recursion limit exceeded"));
      return {};
    });
    // A seventh element was refused above; this refuses fewer than six.
    if (!read || index != std::size(kPositions)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Refuses a line with more after the container, such as a second object.
  if (!cursor.finish()) return std::nullopt;
  return envelope;
}

// Only a line that does not parse, or nests too deeply, gives nothing. A missing or mistyped id or
// method keeps its default, so the caller must check them.
std::optional<HostRequest> read_host_request(std::string_view line) {
  auto parsed = json::parse(line, kLineDepthLimit);
  if (!parsed) return std::nullopt;
  HostRequest request;
  if (auto const* id = parsed->find("id"); id && id->as_u64()) request.id = id->u64();
  if (auto const* method = parsed->find("method"); method && method->as_string()) request.method = method->string();
  if (auto const* args = parsed->find("args")) request.args = *args;
  return request;
}

// Gives the arguments exactly as written, not parsed and printed again. If "args" appears twice
// the later one is kept.
std::string host_args_text(std::string_view line) {
  std::string_view found = "null";
  json::Cursor cursor(line, json::kNoDepthLimit);
  auto read = cursor.read_map([&](std::string_view name, json::Cursor& inner) -> json::ReadStatus {
    if (name != "args") return inner.skip();
    auto raw = inner.read_raw();
    if (!raw) return unexpected(raw.error());
    found = *raw;
    return {};
  });
  // What was found is dropped if the line breaks off later, so half a message never yields
  // arguments.
  return read ? std::string(found) : std::string("null");
}

// An error wins over a value, and a missing value becomes the JSON text "null". An empty result
// means the value nests too deeply.
std::optional<AgentReply> result_outcome(Envelope const& envelope) {
  if (envelope.error) return AgentReply(unexpected(Error{*envelope.error}));
  if (!envelope.value) return AgentReply(std::string("null"));
  // The decoding found it well-formed; only its depth is left to check.
  json::Cursor depth(*envelope.value, kLineDepthLimit);
  if (!depth.skip()) return std::nullopt;
  return AgentReply(std::string(*envelope.value));
}

}  // namespace mb
