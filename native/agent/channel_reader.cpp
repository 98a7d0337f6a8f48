#include "agent/channel_reader.h"

#include <poll.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json_writer.h"
#include "framework/async_runtime.h"
#include "framework/dispatch.h"
#include "framework/events.h"
#include "framework/flow_gate.h"
#include "agent/agent_launcher.h"
#include "agent/agent_lifecycle.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "agent/channel_framing.h"

namespace mb {
namespace {

constexpr char kDefaultEventName[] = "pinewell:event";
constexpr char kDefaultWindow[] = "main";

// What one reader may have handed to the main loop that is not done there
// yet. Past it the reader reads nothing more, so an agent that writes faster
// than the main loop takes its lines waits on its full pipe. Events do not go
// through the main loop: they wait at their pages, within one budget for all
// of them (framework/page_events.h), so a slow or stuck page holds up none of
// the agent's requests, results, end or events for other windows; only a full
// budget makes the reader wait, until a page runs or a stalled one gives way,
// or the agent ends (agent_end_watch_thread).
constexpr std::size_t kHandedOnItems = 1024;
constexpr std::size_t kHandedOnBytes = 4 * 1024 * 1024;

// Performs one request as its table entry says, on the caller's thread, and answers it.
void answer_host_request(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, HostMethod const* entry,
                         HostRequest const& request) {
  HostReply reply = unexpected(Error{unsupported_operation_text(request.method)});
  if (entry && entry->handler) {
    reply = entry->handler(HostCall{app, bridge, request.method, request.args, request.args_text});
  }
  send_host_result(*bridge, request.generation, request.id, std::move(reply));
}

void dispatch_host(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, HostRequest request,
                   std::string_view line, fw::FlowGate& gate) {
  auto table = app.state<HostRequestTable>();
  HostMethod const* entry = table ? table->find(request.method) : nullptr;
  if (entry && entry->args_as_written) request.args_text = host_args_text(line);
  if (entry && entry->thread == HostThread::Blocking) {
    // On the blocking pool, so a dialog never holds up later lines; a request
    // that no thread can take is answered with the failure.
    std::uint64_t const id = request.id, generation = request.generation;
    auto started = fw::spawn_blocking([app, bridge, table, entry, request = std::move(request)] {
      answer_host_request(app, bridge, entry, request);
    });
    if (!started) send_host_result(*bridge, generation, id, unexpected(started.error()));
    return;
  }
  // Posted in line order; once the loop has ended the request stays unanswered.
  (void)fw::run_on_main([app, bridge, request = std::move(request), ticket = gate.enter(line.size())]() mutable {
    run_host_request_on_main(app, bridge, std::move(request));
  });
}

// A payload this large leaves in the line's own buffer: never two copies of it.
constexpr std::size_t kMovedPayloadBytes = 64 * 1024;

void deliver_event(fw::AppHandle const& app, Envelope const& envelope, std::string_view line, LineReader& reader,
                   std::uint64_t generation) {
  std::string const name = envelope.channel.value_or(kDefaultEventName);
  std::string const target = envelope.window.value_or(kDefaultWindow);
  // The payload goes on as the bytes received, never parsed and written again.
  std::string payload;
  if (!envelope.value) {
    payload = "null";
  } else if (envelope.value->size() < kMovedPayloadBytes) {
    payload = std::string(*envelope.value);
  } else {
    auto const at = static_cast<std::size_t>(envelope.value->data() - line.data());
    std::size_t const size = envelope.value->size();
    payload = reader.release();
    payload.erase(at + size);
    payload.erase(0, at);
  }
  // The connection is the events' source: once the agent has ended they wait no more.
  (void)fw::emit_to(app, target, name, std::move(payload), fw::Pace::wait, generation);
}

}  // namespace

void run_host_request_on_main(fw::AppHandle const& app, std::shared_ptr<Bridge> const& bridge, HostRequest request) {
  auto table = app.state<HostRequestTable>();
  answer_host_request(app, bridge, table ? table->find(request.method) : nullptr, request);
}

void agent_end_watch_thread(fw::AppHandle app, Fd agent, std::uint64_t generation) {
  pollfd ended{agent.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready == 1) fw::end_event_source(app, generation);
}

void agent_reader_thread(fw::AppHandle app, std::shared_ptr<Bridge> bridge, Fd output, Fd agent,
                         std::uint64_t generation) {
  if (!bridge->is_current(generation)) return;
  bool retired = false;
  std::optional<std::string> broken;  // why the framing or the read ended the connection
  auto const gate = fw::FlowGate::make(kHandedOnItems, kHandedOnBytes);
  {
    LineReader reader(output.get(), kMaxAgentLineBytes, agent.get());
    for (;;) {
      auto line = reader.next_line();
      // A line read after the connection was retired is a leftover's: acting
      // on it would answer the next agent.
      if (!bridge->is_current(generation)) {
        retired = true;
        break;
      }
      if (!line) {
        broken = line.error().text();
        break;
      }
      if (!*line) break;
      if (auto envelope = decode_envelope(**line); envelope && envelope->type) {
        std::string const& type = *envelope->type;
        if (type == "host") {
          if (auto request = read_host_request(**line)) {
            request->generation = generation;
            dispatch_host(app, bridge, std::move(*request), **line, *gate);
          }
        } else if (type == "event") {
          deliver_event(app, *envelope, **line, reader, generation);
        } else if (type == "result") {
          if (auto outcome = result_outcome(*envelope)) {
            // Id 0 is never handed out, so an unusable id completes nothing.
            (void)bridge->complete_request(envelope->id.value_or(0), std::move(*outcome));
          }
        }
      }
      if (!bridge->is_current(generation)) {
        retired = true;
        break;
      }
    }
  }
  output.reset();
  agent.reset();
  if (retired || !bridge->is_current(generation)) return;
  // The host's own decisions say why; output that ends inside a line is the agent's end.
  if (broken && *broken != kIncompleteMessageText) report_disconnect(*broken);
  std::optional<int> const ended = disconnect_agent(*bridge);
  if (!bridge->main_window_made()) {
    // No page could start the agent again: only the startup window is there.
    if (!bridge->quitting()) report_failed_start(app, *bridge, agent_end_text(ended));
    return;
  }
  json::Object payload{{"message", kServiceStoppedText}};
  // A notice: a page behind the agent's events hears of the end once it has
  // run what it was handed, even with the budget full.
  (void)fw::emit(app, kServiceStoppedEvent, json::to_compact(json::Value(std::move(payload))),
                 fw::EventClass::notice);
}

}  // namespace mb
