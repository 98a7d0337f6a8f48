#include "framework/script_dialogs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "framework/dispatch.h"

namespace mb::fw {
namespace {

using WeakImpl = std::weak_ptr<Window::Impl>;

void delete_weak_impl(gpointer data, GClosure*) { delete static_cast<WeakImpl*>(data); }

// The host closes a dialog only when the page's document is gone or about to
// go: a leave-page question is answered "leave", every other one as a user
// who dismissed it. A dialog already answered ignores the second close.
void answer_as_dismissed(WebKitScriptDialog* dialog) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  webkit_script_dialog_close(dialog);
}

// The webview's children, its own inner widgets (WebKit's dialog) included.
std::vector<GtkWidget*> webview_children(WebKitWebView* webview) {
  std::vector<GtkWidget*> children;
  gtk_container_forall(
      GTK_CONTAINER(webview),
      [](GtkWidget* child, gpointer data) { static_cast<std::vector<GtkWidget*>*>(data)->push_back(child); },
      &children);
  return children;
}

void on_shown_widget_destroyed(GtkWidget* widget, gpointer data) {
  auto impl = static_cast<WeakImpl*>(data)->lock();
  if (!impl || impl->shown_dialog_widget != widget) return;
  // Answered by the user: WebKit closed the dialog with its widget, and the
  // page runs again from now.
  impl->shown_dialog_widget = nullptr;
  impl->shown_dialog.reset();
  resume_page_events(*impl);
}

// WebKit's handler puts its dialog widget inside the webview: the one child
// that was not there before is kept, to be taken down with the dialog.
void keep_shown(std::shared_ptr<Window::Impl> const& impl, ScriptDialogPtr dialog,
                std::vector<GtkWidget*> const& before) {
  impl->shown_dialog = std::move(dialog);
  impl->shown_dialog_widget = nullptr;
  for (GtkWidget* child : webview_children(impl->webview)) {
    if (std::find(before.begin(), before.end(), child) != before.end()) continue;
    impl->shown_dialog_widget = child;
    g_signal_connect_data(child, "destroy", G_CALLBACK(on_shown_widget_destroyed), new WeakImpl(impl),
                          delete_weak_impl, GConnectFlags{});
    return;
  }
}

void show_next_dialog(std::shared_ptr<Window::Impl> const& impl) {
  if (impl->waiting_dialogs.empty() || !impl->webview) return;
  ScriptDialogPtr dialog = std::move(impl->waiting_dialogs.front());
  impl->waiting_dialogs.pop_front();
  // The page is being left: a dialog would hold its load until answered.
  // Answered here, never inside WebKit's own signal, which lets go of the
  // dialog after its handlers as one that is still open.
  if (impl->leaving) return answer_as_dismissed(dialog.get());
  auto const before = webview_children(impl->webview);
  // Emitted again with this dialog let through, so WebKit's own handler shows
  // it; that dialog keeps its own reference until it is answered.
  impl->passing_dialog = dialog.get();
  gboolean handled = FALSE;
  g_signal_emit_by_name(impl->webview, "script-dialog", dialog.get(), &handled);
  impl->passing_dialog = nullptr;
  if (handled) keep_shown(impl, std::move(dialog), before);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto const& weak = *static_cast<WeakImpl*>(data);
  auto impl = weak.lock();
  if (!impl || dialog == impl->passing_dialog) return FALSE;
  // The page waits in the dialog from now, whenever it is shown.
  pause_page_events(*impl);
  impl->waiting_dialogs.emplace_back(webkit_script_dialog_ref(dialog));
  // Posted even on the main thread: its turn comes after the redraws that are due.
  if (auto posted = post_to_main([weak] {
        if (auto later = weak.lock()) show_next_dialog(later);
      });
      !posted) {
    impl->waiting_dialogs.pop_back();
    return FALSE;
  }
  return TRUE;
}

void close_dialogs(Window::Impl& impl) {
  // Taken out first: a widget's destruction and a dialog's answer may call back.
  auto waiting = std::exchange(impl.waiting_dialogs, {});
  ScriptDialogPtr shown = std::move(impl.shown_dialog);
  GtkWidget* widget = std::exchange(impl.shown_dialog_widget, nullptr);
  if (shown) answer_as_dismissed(shown.get());
  // WebKit's widget for it: what it would do on the user's answer, without a second close.
  if (widget) gtk_widget_destroy(widget);
  for (auto& dialog : waiting) answer_as_dismissed(dialog.get());
}

}  // namespace

void attach_script_dialogs(std::shared_ptr<Window::Impl> const& impl) {
  g_signal_connect_data(impl->webview, "script-dialog", G_CALLBACK(on_script_dialog), new WeakImpl(impl),
                        delete_weak_impl, GConnectFlags{});
}

void leave_page_dialogs(Window::Impl& impl) {
  impl.leaving = true;
  close_dialogs(impl);
}

void close_page_dialogs(Window::Impl& impl) {
  impl.leaving = false;
  close_dialogs(impl);
}

}  // namespace mb::fw
