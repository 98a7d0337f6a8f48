#include "framework/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <utility>

#include "framework/descriptor_reserve.h"
#include "framework/dispatch.h"
#include "framework/gobject_ptr.h"
#include "framework/task_reserve.h"

namespace mb::fw {
namespace {

// The dialogs are shown on the main thread and answer through their "response"
// signal; the calling thread waits on a future, so the main loop never nests.
struct FileDialogWait {
  std::promise<Result<std::vector<std::filesystem::path>>> done;
  bool answered = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<FileDialogWait*>(data);
  if (std::exchange(wait->answered, true)) return;
  // The reference the show step kept, dropped after the answer: the wait is
  // freed with the dialog.
  GPtr<GtkNativeDialog> shown(dialog);
  std::vector<std::filesystem::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autoslist(GFile) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      g_autofree char* path = g_file_get_path(G_FILE(item->data));
      if (path) paths.emplace_back(path);
    }
  }
  wait->done.set_value(std::move(paths));
}

void free_file_wait(gpointer data, GClosure*) { delete static_cast<FileDialogWait*>(data); }

void open_file_dialog(FileDialogKind kind, FileDialogOptions const& options, FileDialogWait* wait) {
  GtkFileChooserAction action = kind == FileDialogKind::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : kind == FileDialogKind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  char const* title = options.title ? options.title->c_str()
                      : kind == FileDialogKind::Save ? "Save File"
                      : kind == FileDialogKind::OpenFolder ? "Open Folder"
                                                           : "Open File";
  GPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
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
  g_signal_connect_data(dialog.get(), "response", G_CALLBACK(on_file_response), wait, free_file_wait,
                        GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog.get()));
  // Kept while shown: the response handler drops it.
  (void)dialog.release();
}

struct MessageWait {
  std::promise<Result<void>> done;
  bool answered = false;
};

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
  auto* wait = static_cast<MessageWait*>(data);
  if (std::exchange(wait->answered, true)) return;
  wait->done.set_value(Result<void>());
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_message_wait(gpointer data, GClosure*) { delete static_cast<MessageWait*>(data); }

// "%s": the message is shown as plain text, never read as a format.
GtkWidget* new_message_box(std::string const& title, std::string const& message) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

}  // namespace

// The check runs where the dialog is made, one request after another, so
// each sees what the one before took.
Result<std::vector<std::filesystem::path>> show_file_dialog(FileDialogKind kind, FileDialogOptions const& options) {
  auto* wait = new FileDialogWait;
  auto answer = wait->done.get_future();
  // The wait belongs to the dialog's signal once shown; if the step never
  // runs (the loop ended) the future reports a broken promise.
  struct Owner {
    FileDialogWait* wait;
    ~Owner() { delete wait; }
  };
  auto owner = std::make_shared<Owner>();
  owner->wait = wait;
  if (!run_on_main([kind, options, owner] {
        std::unique_ptr<FileDialogWait> pending(std::exchange(owner->wait, nullptr));
        if (auto room = keep_descriptor_reserve("open dialog"); !room) {
          pending->done.set_value(unexpected(room.error()));
          return;
        }
        open_file_dialog(kind, options, pending.release());
      }))
    return std::vector<std::filesystem::path>();
  owner.reset();
  try {
    return answer.get();
  } catch (std::future_error const&) {
    return std::vector<std::filesystem::path>();
  }
}

Result<void> show_message_dialog(std::string const& title, std::string const& message) {
  auto* wait = new MessageWait;
  auto answer = wait->done.get_future();
  struct Owner {
    MessageWait* wait;
    ~Owner() { delete wait; }
  };
  auto owner = std::make_shared<Owner>();
  owner->wait = wait;
  auto shown = run_on_main([title, message, owner] {
    if (auto room = keep_descriptor_reserve("open dialog"); !room) {
      std::unique_ptr<MessageWait> pending(std::exchange(owner->wait, nullptr));
      pending->done.set_value(unexpected(room.error()));
      return;
    }
    // Not modal: a modal box grabs the application's input, and every other
    // window, close requests included, would wait for it.
    GtkWidget* dialog = new_message_box(title, message);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), std::exchange(owner->wait, nullptr),
                          free_message_wait, GConnectFlags{});
    gtk_widget_show(dialog);
  });
  if (!shown) return {};
  owner.reset();
  try {
    return answer.get();
  } catch (std::future_error const&) {
    return {};
  }
}

Result<void> show_message_box_before_start(std::string const& title, std::string const& message) {
  // The toolkit starts threads of its own (one measured), and aborts when it
  // cannot: under a process limit already reached the box is not tried.
  MB_TRY(keep_task_reserve("open dialog", kStartBoxTasks, 0));
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(Error{"failed to initialize GTK: cannot open display"});
  GtkWidget* dialog = new_message_box(title, message);
  // Nothing else runs yet: the box's own loop is the application's.
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return {};
}

}  // namespace mb::fw
