#include "agent/channel_writer.h"

#include <openssl/crypto.h>

#include "core/json/json_writer.h"
#include "agent/bridge.h"

namespace mb {

namespace {

Result<void> queue_line(Bridge& bridge, std::string text, LineNotWritten not_written, LineSecrecy secrecy) {
  // Refused before the connection state is looked at.
  if (text.size() > kMaxAppMessageBytes) {
    if (secrecy == LineSecrecy::wiped) OPENSSL_cleanse(text.data(), text.size());
    return unexpected(Error{kMessageTooLargeText});
  }
  // The line feed travels in the same buffer: one write for the whole line.
  text.push_back('\n');
  return bridge.send(std::move(text), std::move(not_written), secrecy);
}

}  // namespace

Result<void> send_app_message(Bridge& bridge, json::Value const& message, LineNotWritten not_written) {
  std::string text;
  text.reserve(128);
  json::append_compact(message, text);
  return queue_line(bridge, std::move(text), std::move(not_written), LineSecrecy::plain);
}

Result<void> send_secret_app_message(Bridge& bridge, json::Value const& message) {
  std::string text;
  // Room for the largest line and its line feed up front: a buffer that grew
  // would leave a copy behind. Only the pages the text touches are used.
  text.reserve(kMaxAppMessageBytes + 2);
  json::append_compact(message, text);
  return queue_line(bridge, std::move(text), {}, LineSecrecy::wiped);
}

void send_host_result(Bridge& bridge, std::uint64_t generation, std::uint64_t id, HostReply outcome) {
  if (!bridge.is_current(generation)) return;
  json::Object reply{{"type", "host-result"}, {"id", id}};
  if (outcome) {
    reply.set("value", std::move(*outcome));
  } else {
    reply.set("error", std::move(outcome).error().message);
  }
  (void)send_app_message(bridge, json::Value(std::move(reply)));
}

}  // namespace mb
