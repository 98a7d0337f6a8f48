#include "framework/dialogs.h"

#include <gtk/gtk.h>

#include "framework/dispatch.h"

namespace mb::fw {

std::vector<std::filesystem::path> show_file_dialog(FileDialogKind kind, FileDialogOptions const& options) {
  auto chosen = run_on_main_sync([kind, options]() {
    std::vector<std::filesystem::path> paths;
    GtkFileChooserAction action = kind == FileDialogKind::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : kind == FileDialogKind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    char const* title = options.title ? options.title->c_str()
                        : kind == FileDialogKind::Save ? "Save File"
                        : kind == FileDialogKind::OpenFolder ? "Open Folder"
                                                             : "Open File";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, kind == FileDialogKind::OpenFiles);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (kind == FileDialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
    if (options.file_name) {
      if (kind == FileDialogKind::Save) {
        gtk_file_chooser_set_current_name(chooser, options.file_name->c_str());
      } else if (options.directory) {
        auto full = (*options.directory / *options.file_name).string();
        gtk_file_chooser_select_filename(chooser, full.c_str());
      }
    }
    for (auto const& filter : options.filters) {
      GtkFileFilter* made = gtk_file_filter_new();
      gtk_file_filter_set_name(made, filter.name.c_str());
      for (auto const& extension : filter.extensions) gtk_file_filter_add_pattern(made, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(chooser, made);  // takes the floating reference
    }
    // Runs a nested main loop until the user answers.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_files(chooser);
      for (GSList* item = files; item; item = item->next) {
        if (char* path = g_file_get_path(G_FILE(item->data))) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_slist_free_full(files, g_object_unref);
    }
    g_object_unref(dialog);
    return paths;
  });
  if (!chosen) return {};
  return std::move(*chosen);
}

void show_message_dialog(std::string const& title, std::string const& message) {
  (void)run_on_main_sync([title, message] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
}

}  // namespace mb::fw
