// Events to pages. A page receives an event only while it listens for that
// name through the page API. Payloads are JSON texts. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/flow_gate.h"

namespace mb::fw {

class AppHandle;

// Names: letters and digits in the Unicode sense (core/unicode.h), '-', '/',
// ':' and '_'; the empty name too.
bool is_valid_event_name(std::string_view name);

// To every listening webview.
Result<void> emit(AppHandle const& app, std::string_view event, std::string payload_json);
// To the listening webviews labelled `label`.
Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event,
                     std::string payload_json);
// The same, holding `ticket` until the pages have run the event or are gone.
Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event,
                     std::string payload_json, FlowTicket ticket);

}  // namespace mb::fw
