// A page's script dialogs (alert, confirm, prompt, leave-page) go on screen
// one turn of the loop at a time (framework-internal): many pages opening
// theirs at once would otherwise have every dialog built and painted in one
// pass, and no window redraw until all are up. Each is WebKit's own dialog,
// shown and answered as it would be at once.
#pragma once

#include <memory>

#include "framework/window_impl.h"

namespace mb::fw {

// Main thread, once the window is built.
void attach_script_dialogs(std::shared_ptr<Window::Impl> const& impl);

// Main thread: the document or the window is gone. The dialogs it opened that
// are not on screen yet are closed unanswered, as WebKit closes its own.
void close_waiting_dialogs(Window::Impl& impl);

}  // namespace mb::fw
