// Events to pages. A page receives an event only while its document listens
// for that name through the page API. Payloads are JSON texts. Any thread.
//
// Each page takes its events in the order emitted, at its own pace; what it
// has not run yet waits for it alone, within one budget for all pages
// (page_events.h). Only a full budget holds an emitter that may wait
// (Pace::wait, the agent's reader) up, until a page runs or a stalled one
// gives way; a stalled page's newest events, and those of emitters that
// never wait, are then dropped and counted, with one line on standard error
// once the page has run what it held (or its document is gone).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/page_events.h"

namespace mb::fw {

class AppHandle;

// Names: letters and digits in the Unicode sense (core/unicode.h), '-', '/',
// ':' and '_'; the empty name too.
bool is_valid_event_name(std::string_view name);

// To every listening webview.
Result<void> emit(AppHandle const& app, std::string_view event, std::string payload_json,
                  EventClass kind = EventClass::ordinary);
// To the listening webviews labelled `label`. With Pace::wait (never on the
// main thread) it waits while the budget is full and no stalled page can give way.
Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event,
                     std::string payload_json, Pace pace = Pace::never_wait);

}  // namespace mb::fw
