// Events to pages. A page receives an event only while it listens for that
// name through the page API. Payloads are JSON texts. Any thread.
//
// Each page takes its events in the order emitted, at its own pace: what it
// has not run yet waits for it alone, up to a bound (page_events.h), past
// which further events for it are dropped and counted, with one line on
// standard error once it has run what it held (or is gone). No emitter ever
// waits for a page.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/flow_gate.h"
#include "framework/page_events.h"

namespace mb::fw {

class AppHandle;

// Names: letters and digits in the Unicode sense (core/unicode.h), '-', '/',
// ':' and '_'; the empty name too.
bool is_valid_event_name(std::string_view name);

// To every listening webview.
Result<void> emit(AppHandle const& app, std::string_view event, std::string payload_json,
                  EventClass kind = EventClass::ordinary);
// To the listening webviews labelled `label`.
Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event,
                     std::string payload_json);
// The same, holding `ticket` until the main loop has queued the event for
// the pages: a producer is held to the pace of the main loop, never of a page.
Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event,
                     std::string payload_json, FlowTicket ticket);

}  // namespace mb::fw
