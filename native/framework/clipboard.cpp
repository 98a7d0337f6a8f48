#include "framework/clipboard.h"

#include <gtk/gtk.h>

#include "core/unicode.h"
#include "framework/dispatch.h"

namespace mb::fw {

Result<void> write_clipboard_text(std::string text) {
  // GTK takes the text's length but offers it to readers only up to its
  // first NUL: refused rather than cut.
  if (text.find('\0') != std::string::npos)
    return unexpected(
        Error{"clipboard text cannot hold the character U+0000 (NUL): the clipboard would end the text there"});
  if (!is_valid_utf8(text)) return unexpected(Error{"clipboard text is not valid UTF-8"});
  auto done = run_on_main_sync([text = std::move(text)]() -> Result<void> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return unexpected(Error{"no clipboard is available"});
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
  });
  if (!done) return unexpected(done.error());
  return *done;
}

Result<std::string> read_clipboard_text() {
  auto done = run_on_main_sync([]() -> Result<std::string> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return unexpected(Error{"no clipboard is available"});
    // Waits in a nested loop of the main context for the owner's answer.
    g_autofree gchar* text = gtk_clipboard_wait_for_text(clipboard);
    return std::string(text ? text : "");
  });
  if (!done) return unexpected(done.error());
  return *done;
}

}  // namespace mb::fw
