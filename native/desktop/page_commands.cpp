/*
 * Answers the commands that pages send to the native side. invoke_handler picks a function by
 * command name; that function reads its arguments, asks a refusal function about the window label
 * and page address, and only then acts. The refusal functions return a text to reject with, or
 * nothing when the call may go on. Replies can come later from the agent or a worker, so the
 * invocation is copied into those callbacks.
 */
#include "desktop/page_commands.h"

#include <utility>

#include "core/json/json_writer.h"
#include "framework/async_runtime.h"
#include "framework/clipboard.h"
#include "agent/agent_launcher.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "agent/host_args.h"
#include "agent/pending_requests.h"
#include "desktop/startup_window.h"
#include "desktop/trusted_origin.h"

namespace mb {
namespace {

constexpr std::string_view kMainChannel = "pinewell:invoke";
constexpr std::string_view kPetChannel = "pinewell:pet";

// An address that cannot be read is a refusal too, with its own error text, so an unknown origin
// never passes.
std::optional<std::string> origin_refusal(Result<std::string> const& page_url, char const* untrusted) {
  if (!page_url) return page_url.error().text();
  if (!is_trusted_origin(*page_url)) return std::string(untrusted);
  return std::nullopt;
}

void desktop_invoke(std::shared_ptr<Bridge> const& bridge, fw::Invocation const& call) {
  auto args = call.args();
  if (!args) return call.reject(args.error().text());
  auto channel = call.string_arg(*args, "channel");
  if (!channel) return call.reject(channel.error().text());
  auto method = call.string_arg(*args, "method");
  if (!method) return call.reject(method.error().text());
  // Must stay ahead of the request to the Bridge, and ahead of the message below, which moves the
  // channel away.
  if (auto refused = invoke_refusal(call.window_label(), *channel, call.page_url())) return call.reject(*refused);
  json::Value payload = json::Object{};
  // Missing or null "args" reach the agent as an empty object; any other value, an array for
  // example, is passed on as given.
  if (auto const* given = args->find("args"); given && !given->is_null()) payload = *given;
  json::Object message{{"args", std::move(payload)},
                       {"channel", std::move(*channel)},
                       {"method", std::move(*method)},
                       {"type", "invoke"},
                       {"window", call.window_label()}};
  // Sent from here, the main thread: queuing never waits for the pipe, and
  // calls reach the agent in the order the page made them.
  bridge->request(std::move(message), [call](AgentReply reply) {
    // The reply is already JSON text, so it goes to the page without being parsed and written
    // again.
    if (reply) call.resolve(std::move(*reply));
    else call.reject(std::move(reply.error().message));
  });
}

void desktop_restart_service(std::shared_ptr<Bridge> const& bridge, fw::Invocation const& call) {
  if (auto refused = restart_refusal(call.window_label(), call.page_url())) return call.reject(*refused);
  // The restart runs on the blocking pool, leaving the main thread free. The task holds its own
  // references to the Bridge and the invocation.
  auto started = fw::spawn_blocking([bridge, call] {
    auto restarted = restart_service_task(call.app(), bridge, startup_status_reporter(call.app()));
    if (restarted) call.resolve("null");
    else call.reject(std::move(restarted.error().message));
  });
  // If the task never started, nothing else would answer the call, so it is rejected here.
  if (!started) call.reject(started.error().text());
}

// Arguments are read first, so a malformed call gets its argument error before the window and
// origin are judged. Each path ends in one resolve or reject.
void text_clipboard(fw::Invocation const& call) {
  auto args = call.args();
  if (!args) return call.reject(args.error().text());
  auto action = call.string_arg(*args, "action");
  if (!action) return call.reject(action.error().text());
  auto text = call.optional_string_arg(*args, "text");
  if (!text) return call.reject(text.error().text());
  std::string const& label = call.window_label();
  if (auto refused = clipboard_refusal(label, call.page_url())) return call.reject(*refused);
  if (*action == "write") {
    // Only missing text is refused; an empty string is valid and is written as such.
    if (!*text) return call.reject(kMissingClipboardText);
    // The limit counts bytes of the string, not characters: "é" in UTF-8 counts as two.
    if ((*text)->size() > kMaxClipboardTextBytes) return call.reject(kClipboardTooLargeText);
    auto written = fw::write_clipboard_text(std::move(**text));
    if (!written) return call.reject(written.error().text());
    return call.resolve("true");
  }
  // Reading is for the main window alone. A pet or the startup window asking to read falls through
  // to the unknown-action text below.
  if (*action == "read" && label == kMainLabel) {
    auto read = fw::read_clipboard_text();
    if (!read) return call.reject(read.error().text());
    // Clipboard text is plain text while resolve takes JSON, so it is written as a JSON string
    // with its quotes escaped.
    return call.resolve(json::to_compact(json::Value(std::move(*read))));
  }
  call.reject(kUnknownClipboardActionText);
}

}  // namespace

// Label and channel must match as a pair: a pet using "pinewell:invoke" is refused although both
// are known. The pair is judged first, so a wrong one is reported before the address is looked at.
std::optional<std::string> invoke_refusal(std::string_view label, std::string_view channel,
                                          Result<std::string> const& page_url) {
  bool const allowed = (label == kMainLabel && channel == kMainChannel) || (is_pet_label(label) && channel == kPetChannel);
  if (!allowed) return std::string(kUntrustedWindowText);
  return origin_refusal(page_url, kUntrustedOriginText);
}

// Pet windows may invoke through their own channel but may not restart the service.
std::optional<std::string> restart_refusal(std::string_view label, Result<std::string> const& page_url) {
  if (label != kMainLabel) return std::string(kUntrustedWindowText);
  return origin_refusal(page_url, kUntrustedOriginText);
}

std::optional<std::string> clipboard_refusal(std::string_view label, Result<std::string> const& page_url) {
  bool const startup = label == kStartupLabel;
  if (label != kMainLabel && !startup && !is_pet_label(label)) return std::string(kClipboardWindowText);
  // The startup window skips the origin test below but still needs an address that can be read.
  if (!page_url) return page_url.error().text();
  // The startup page is embedded, not served by the frontend scheme.
  if (!startup && !is_trusted_origin(*page_url)) return std::string(kClipboardOriginText);
  return std::nullopt;
}

// The result says whether the name belongs here, not whether the call succeeded: a rejected call
// still returns true, since it has had its answer. False leaves the call unanswered for the caller
// to deal with.
bool invoke_handler(fw::Invocation const& call) {
  std::string const& name = call.command();
  if (name == "desktop_invoke" || name == "desktop_restart_service") {
    // May be empty, in which case both commands that need the agent are rejected as not connected.
    auto bridge = call.app().state<Bridge>();
    if (!bridge) call.reject(kNotConnectedText);
    else if (name == "desktop_invoke") desktop_invoke(bridge, call);
    else desktop_restart_service(bridge, call);
  } else if (name == "text_clipboard") {
    // Needs no Bridge, so the clipboard also works while none is available.
    text_clipboard(call);
  } else {
    return false;
  }
  return true;
}

}  // namespace mb
