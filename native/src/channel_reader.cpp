/*
 * Reads the agent's output line by line on one thread and routes each decoded envelope by its
 * type: host requests to a performer, events to a window, results to the pending request with
 * their id. Dialog and metrics requests get threads of their own, the rest are posted to the main
 * thread. The Bridge's generation ties a reader to its connection, so a superseded reader leaves
 * without disconnecting the newer one.
 */
#include "src/channel_reader.h"

#include <thread>
#include <utility>

#include "core/json_writer.h"
#include "framework/dispatch.h"
#include "framework/events.h"
#include "src/agent_lifecycle.h"
#include "src/bridge.h"
#include "src/channel_writer.h"
#include "src/native_frames.h"
#include "src/pending_requests.h"

namespace mb {
namespace {

constexpr char kDefaultEventName[] = "pinewell:event";
constexpr char kDefaultWindow[] = "main";

// Blocking requests each get a thread, so a dialog never holds up later lines.
// A thread that cannot be started leaves its request unanswered.
template <class F>
void run_detached(F&& body) {
  // std::thread throws when the system refuses a thread; an exception leaving the reader's thread
  // function would terminate the process.
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (...) {
  }
}

// A method whose performer is not installed falls through its branch to the main-thread path at
// the end, so the agent still gets an answer, if only an error.
void dispatch_host(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, HostRequest request) {
  auto handlers = app.state<HostRequestHandlers>();
  std::string const& method = request.method;
  if (method == "memory" && handlers && handlers->answer_process_metrics) {
    // The function object is copied into the closure, so the detached thread does not depend on
    // this stack frame. The lambda is mutable so that it can move args out of its captured
    // request.
    run_detached([answer = handlers->answer_process_metrics, bridge, request = std::move(request)]() mutable {
      answer(bridge, request.id, std::move(request.args));
    });
    return;
  }
  if ((method == "dialog-open" || method == "dialog-save") && handlers && handlers->answer_file_dialog) {
    run_detached([answer = handlers->answer_file_dialog, app, bridge, request = std::move(request)]() mutable {
      answer(app, bridge, request.id, std::move(request.method), std::move(request.args));
    });
    return;
  }
  if (method == "error-dialog" && handlers && handlers->answer_message_box) {
    run_detached([answer = handlers->answer_message_box, app, bridge, request = std::move(request)]() mutable {
      answer(app, bridge, request.id, std::move(request.args));
    });
    return;
  }
  // Posted in line order; once the loop has ended the request stays unanswered.
  if (method == "open-with-dialog") {
    (void)fw::run_on_main([bridge, id = request.id] { send_host_result(*bridge, id, unexpected(Error{kNativePickerText})); });
    return;
  }
  (void)fw::run_on_main([app, bridge, request = std::move(request)]() mutable {
    run_host_request_on_main(app, bridge, std::move(request));
  });
}

void deliver_event(fw::AppHandle const& app, Envelope const& envelope) {
  // An envelope without a channel goes out as pinewell:event, one without a window goes to main,
  // and one without a value carries JSON null.
  std::string const name = envelope.channel.value_or(kDefaultEventName);
  std::string const target = envelope.window.value_or(kDefaultWindow);
  // The payload goes on as the bytes received, never parsed and written again.
  std::string payload = envelope.value ? std::string(*envelope.value) : std::string("null");
  (void)fw::emit_to(app, target, name, std::move(payload));
}

}  // namespace

std::string unsupported_operation_text(std::string const& method) {
  return "Unsupported native operation: " + method;
}

void run_host_request_on_main(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, HostRequest request) {
  auto handlers = app.state<HostRequestHandlers>();
  // The reply starts as an error and is replaced only if a handler is installed, so the single
  // send below covers both cases.
  HostReply reply = unexpected(Error{unsupported_operation_text(request.method)});
  if (handlers && handlers->handle_host_request) {
    reply = handlers->handle_host_request(app, bridge, request.method, std::move(request.args));
  }
  send_host_result(*bridge, request.id, std::move(reply));
}

void agent_reader_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge, Fd output, std::uint64_t generation) {
  if (!bridge->is_current(generation)) return;
  bool retired = false;
  {
    // The reader borrows the raw descriptor; the enclosing scope ends its life before output is
    // closed.
    LineReader reader(output.get());
    for (;;) {
      auto line = reader.next_line();
      // Errors of the framing are not shown anywhere; they end the connection.
      if (!line || !*line) break;
      // A line that does not decode, or whose type is missing or unknown, is skipped and the
      // connection goes on.
      if (auto envelope = decode_envelope(**line); envelope && envelope->type) {
        std::string const& type = *envelope->type;
        if (type == "host") {
          if (auto request = read_host_request(**line)) dispatch_host(app, bridge, std::move(*request));
        } else if (type == "event") {
          deliver_event(app, *envelope);
        } else if (type == "result") {
          if (auto outcome = result_outcome(*envelope)) {
            // Id 0 is never handed out, so an unusable id completes nothing.
            (void)complete_pending_request(*bridge, envelope->id.value_or(0), std::move(*outcome));
          }
        }
      }
      // Checked after the line is handled: a line already read when the generation changes is
      // still dispatched, but no further one is.
      if (!bridge->is_current(generation)) {
        retired = true;
        break;
      }
    }
  }
  output.reset();
  // Checked again because the input may also have ended through a change of generation. Only the
  // reader of the current connection may disconnect it and announce that the service stopped.
  if (retired || !bridge->is_current(generation)) return;
  disconnect_agent(*bridge);
  json::Object payload{{"message", kServiceStoppedText}};
  (void)fw::emit(app, kServiceStoppedEvent, json::to_compact(json::Value(std::move(payload))));
}

}  // namespace mb
