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

#include <cstdint>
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
// main thread) it waits while the budget is full and no stalled page can give
// way, unless its `source` (page_events.h; 0: none) has ended.
Result<void> emit_to(AppHandle const& app, std::string_view label, std::string_view event,
                     std::string payload_json, Pace pace = Pace::never_wait, std::uint64_t source = 0);

// The source of events numbered `source` has ended: an emit of it that waits
// for room stops waiting, and later ones do not wait. Any thread.
void end_event_source(AppHandle const& app, std::uint64_t source);
// The source `source` begins: the events that earlier ones left waiting are
// dropped, and counted on standard error for each window. Any thread.
void begin_event_source(AppHandle const& app, std::uint64_t source);

}  // namespace mb::fw
