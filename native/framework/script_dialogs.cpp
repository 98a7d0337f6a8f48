#include "framework/script_dialogs.h"

#include <utility>

#include "framework/dispatch.h"

namespace mb::fw {
namespace {

void show_next_dialog(Window::Impl& impl) {
  if (impl.waiting_dialogs.empty() || !impl.webview) return;
  ScriptDialogPtr dialog = std::move(impl.waiting_dialogs.front());
  impl.waiting_dialogs.pop_front();
  // Emitted again with this dialog let through, so WebKit's own handler shows
  // it; that dialog keeps its own reference until it is answered.
  impl.passing_dialog = dialog.get();
  gboolean handled = FALSE;
  g_signal_emit_by_name(impl.webview, "script-dialog", dialog.get(), &handled);
  impl.passing_dialog = nullptr;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto const& weak = *static_cast<std::weak_ptr<Window::Impl>*>(data);
  auto impl = weak.lock();
  if (!impl || dialog == impl->passing_dialog) return FALSE;
  impl->waiting_dialogs.emplace_back(webkit_script_dialog_ref(dialog));
  // Posted even on the main thread: its turn comes after the redraws that are due.
  if (auto posted = post_to_main([weak] {
        if (auto later = weak.lock()) show_next_dialog(*later);
      });
      !posted) {
    impl->waiting_dialogs.pop_back();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void attach_script_dialogs(std::shared_ptr<Window::Impl> const& impl) {
  g_signal_connect_data(
      impl->webview, "script-dialog", G_CALLBACK(on_script_dialog), new std::weak_ptr<Window::Impl>(impl),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Window::Impl>*>(data); }, GConnectFlags{});
}

void close_waiting_dialogs(Window::Impl& impl) {
  // Let go of in order: each closes as it goes.
  auto waiting = std::exchange(impl.waiting_dialogs, {});
  while (!waiting.empty()) waiting.pop_front();
}

}  // namespace mb::fw
