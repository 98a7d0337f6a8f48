// A page's script dialogs (alert, confirm, prompt, leave-page) go on screen
// one turn of the loop at a time (framework-internal): many pages opening
// theirs at once would otherwise have every dialog built and painted in one
// pass, and no window redraw until all are up. Each is WebKit's own dialog,
// shown and answered as it would be at once.
//
// A page held in a dialog runs nothing else, a load included: a reload first
// closes its dialogs, and answers at once those it opens until its next
// document commits.
#pragma once

#include <memory>

#include "framework/window_impl.h"

namespace mb::fw {

// Main thread, once the window is built.
void attach_script_dialogs(std::shared_ptr<Window::Impl> const& impl);

// Main thread, before the host loads the page anew. Its dialogs, waiting or on
// screen, are answered as dismissed (a leave-page question: leave), and so are
// the ones it opens until a new document commits or its web process ends.
void leave_page_dialogs(Window::Impl& impl);

// Main thread: the document or the window is gone. Its dialogs are closed as
// dismissed, WebKit's own with its widget.
void close_page_dialogs(Window::Impl& impl);

}  // namespace mb::fw
