// A window's page loaded anew, and the web processes that takes
// (framework-internal). A reload never waits for the page: its dialogs are
// answered first, and a web process that no longer answers (a script that
// never ends) is ended and the page loads in a new one. A new web process
// starts only while the user's processes and descriptors leave their
// reserves; one that cannot start yet is said on standard error, and the
// page loads as soon as they allow it.
#pragma once

#include <string_view>

#include "core/result.h"
#include "framework/window_impl.h"

namespace mb::fw {

// Fails with "failed to <doing>: ..." unless a new web process leaves both
// reserves free. Any thread.
Result<void> keep_web_process_room(std::string_view doing);

// Main thread, right before the load that starts the window's web process:
// what it will take is counted by every check until settle_web_process.
void promise_web_process(Window::Impl& impl);
// Main thread: its web process runs, or will not.
void settle_web_process(Window::Impl& impl);

// Main thread: loads the page anew. Refused only when its web process has
// ended and the reserves leave no room for a new one; a hung one is ended
// first, its tasks counted as free once gone.
Result<void> reload_page(Window::Impl& impl);

// Main thread, once the webview is built: a page being left whose web
// process stops answering is loaded in a new one.
void watch_page_responsiveness(Window::Impl& impl);

// Main thread: the window is gone; a load that waited for room is not made.
void forget_waiting_reload(Window::Impl& impl);

}  // namespace mb::fw
