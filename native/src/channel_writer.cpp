#include "src/channel_writer.h"

#include <openssl/crypto.h>

#include "core/files.h"
#include "core/json_writer.h"
#include "src/bridge.h"

namespace mb {

Result<void, std::string> write_line(int fd, std::string_view text) {
  if (auto written = write_all(fd, text); !written) return unexpected(written.error().text());
  if (auto written = write_all(fd, "\n"); !written) return unexpected(written.error().text());
  return {};
}

namespace {

Result<void, std::string> send_text(Bridge& bridge, std::string_view text) {
  // Refused before the lock: an oversized message never waits for the pipe.
  if (text.size() > kMaxAppMessageBytes) return unexpected(std::string(kMessageTooLargeText));
  auto writer = bridge.writer.lock();
  if (*writer == -1) return unexpected(std::string(kNotConnectedText));
  return write_line(*writer, text);
}

}  // namespace

Result<void, std::string> send_app_message(Bridge& bridge, json::Value const& message) {
  std::string text;
  text.reserve(128);
  json::append_compact(message, text);
  return send_text(bridge, text);
}

Result<void, std::string> send_secret_app_message(Bridge& bridge, json::Value const& message) {
  std::string text;
  // Room for the largest line up front: a buffer that grew would leave a
  // copy behind. Only the pages the text touches are ever used.
  text.reserve(kMaxAppMessageBytes + 1);
  json::append_compact(message, text);
  auto sent = send_text(bridge, text);
  OPENSSL_cleanse(text.data(), text.size());
  return sent;
}

void send_host_result(Bridge& bridge, std::uint64_t id, HostReply outcome) {
  json::Object reply{{"type", "host-result"}, {"id", id}};
  if (outcome) {
    reply.set("value", std::move(*outcome));
  } else {
    reply.set("error", std::move(outcome).error());
  }
  (void)send_app_message(bridge, json::Value(std::move(reply)));
}

void agent_writer_thread(std::shared_ptr<Bridge> bridge, ScreenReceiver queue, std::uint64_t generation) {
  while (auto message = queue.receive()) {
    if (!bridge->is_current(generation)) return;
    if (!send_app_message(*bridge, *message)) return;
  }
}

}  // namespace mb
