// bench_bare_startup_window PAGE_DIR BOOT_SCRIPT
// The baseline of the first-paint benchmark: the least a GTK + WebKitGTK
// program does to show the startup page (same files, same boot script, same
// window attributes), without the host's framework, context or checks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Set once in main before the page loads; serve reads it from here because the scheme is
// registered with null user data.
std::string page_dir;

// Suffixes are compared case-sensitively, so "A.CSS" is served as application/octet-stream.
char const* content_type(std::string const& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".webp")) return "image/webp";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in(page_dir + path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string body = bytes.str();
  gsize const size = body.size();
  // WebKit reads the stream after this function has returned and body is gone, so the stream gets
  // its own copy and frees it with g_free.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), size), size, g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  // The request holds its own reference to the stream; this drops the one from creation, which
  // would otherwise leak.
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    g_printerr("usage: bench_bare_startup_window PAGE_DIR BOOT_SCRIPT\n");
    return 2;
  }
  page_dir = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  // The handler has to be registered before the load further down, or WebKit would not know the
  // scheme.
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure lets the page count as a secure context; the CORS entry lets it be
  // the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The second argument is the script's source text, not a file path. It runs in the top frame
  // only, before the page's own scripts.
  WebKitUserScript* boot = webkit_user_script_new(argv[2], WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, boot);
  webkit_user_script_unref(boot);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare startup");
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 360);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Closing the window ends gtk_main, which lets the process exit.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The content manager can only be set while the view is constructed, so it is passed as a
  // property here; the boot script is already attached to it.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // GdkRGBA channels run from 0 to 1, so 12 becomes about 0.047. Set before the load, this colour
  // shows until the page paints.
  GdkRGBA const background{12 / 255.0, 12 / 255.0, 14 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
