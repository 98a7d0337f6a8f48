// Events to pages. A page receives an event only while its document listens
// for that name through the page API. Payloads are JSON texts. Any thread.
//
// Each page takes its events in the order emitted, at its own pace; what it
// has not run yet waits for it alone (page_events.h). An emitter that may
// wait (Pace::wait, the agent's reader) waits while a page that runs its
// events holds its bound; past the bound of a stalled page, and for emitters
// that never wait, further events for it are dropped and counted, with one
// line on standard error once it has run what it held (or its document is gone).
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
// main thread) it waits while such a page runs its events and holds its
// bound, up to the stall time of a page that runs none.
Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event,
                     std::string payload_json, Pace pace = Pace::never_wait);

}  // namespace mb::fw
