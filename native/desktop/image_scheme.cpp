#include "desktop/image_scheme.h"

#include <utility>

#include "core/base64.h"
#include "core/json/json_reader.h"
#include "agent/bridge.h"
#include "agent/pending_requests.h"

namespace mb {
namespace {

constexpr int kFailureStatus = 503;
constexpr char kDefaultMime[] = "application/octet-stream";

fw::SchemeResponse failure() { return fw::SchemeResponse{kFailureStatus, {}, {}}; }

Result<json::Value> value_of(AgentReply const& answer) {
  if (!answer) return unexpected(answer.error());
  auto value = json::parse(*answer);
  if (!value) return unexpected(std::move(value).error());
  return std::move(*value);
}

// Only a non-negative integer written without fraction or exponent counts.
int reply_status(json::Value const* status) {
  if (!status || !status->as_u64()) return 200;
  return static_cast<int>(*status->as_u64() % 65536);
}

// Visible ASCII, blanks, tabs and bytes above 0x7F; no control character
// (a line break would split the header).
bool valid_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

fw::SchemeResponse asset_response(Result<json::Value> const& answer) {
  if (!answer) return failure();
  json::Value const& reply = *answer;
  int const status = reply_status(reply.find("status"));
  auto const* mime_member = reply.find("mime");
  std::string mime(mime_member && mime_member->as_string() ? mime_member->string() : kDefaultMime);
  // A status the response cannot carry, or a header that cannot be sent, still
  // gets an answer: the failure response.
  if (status < 100 || status > 999 || !valid_header_value(mime)) return failure();
  auto const* data_member = reply.find("data");
  std::string_view data = data_member && data_member->as_string() ? std::string_view(*data_member->as_string()) : "";
  std::string body = base64_decode(data).value_or(std::string());
  return fw::SchemeResponse{status, {{"Cache-Control", "no-store"}, {"Content-Type", std::move(mime)}},
                            std::move(body)};
}

void serve_agent_asset(Bridge& bridge, fw::SchemeRequest request, fw::SchemeResponder responder) {
  json::Object message{{"type", "asset"}, {"url", std::move(request.uri)}};
  bridge.request(std::move(message), [responder](AgentReply answer) {
    responder.respond(asset_response(value_of(answer)));
  });
}

void image_scheme_handler(fw::AppHandle const& app, fw::SchemeRequest request, fw::SchemeResponder responder) {
  auto bridge = app.state<Bridge>();
  if (!bridge) return responder.respond(failure());
  serve_agent_asset(*bridge, std::move(request), std::move(responder));
}

}  // namespace mb
