// bench_agent_bare_round_trip MEASURE_JS
// The baseline of the desktop_invoke benchmark and of the framework's invoke
// benchmark (bench/framework): the least a GTK + WebKitGTK
// program does for a page-to-native round trip (a script message handler
// with a reply that reads the arguments as JSON and answers them), driven
// by the same measuring script. Prints the page's figures and its own CPU
// time and context switches at every mark as JSON.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "process_figures.h"

namespace {

// Marks as JSON members: "name":{"cpuTicks":…,"switches":…,"mainSwitches":…}.
std::string g_marks;

std::string sample() {
  bench::ProcessFigures const f = bench::process_figures(static_cast<std::uint64_t>(::getpid()));
  return "{\"cpuTicks\":" + std::to_string(f.cpu_ticks) + ",\"switches\":" + std::to_string(f.switches) +
         ",\"mainSwitches\":" + std::to_string(f.main_switches) + "}";
}

gboolean on_mark(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_autofree char* name = jsc_value_to_string(value);
  if (!g_marks.empty()) g_marks += ",";
  g_marks += "\"" + std::string(name) + "\":" + sample();
  g_autoptr(JSCValue) answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  return TRUE;
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Through JSON both ways, as a native handler that reads its arguments must.
  g_autofree char* json = jsc_value_to_json(value, 0);
  g_autoptr(JSCValue) answer = jsc_value_new_from_json(jsc_value_get_context(value), json ? json : "null");
  webkit_script_message_reply_return_value(reply, answer);
  return TRUE;
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  g_autofree char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("{\"page\":%s,\"marks\":{%s}}\n", text, g_marks.c_str());
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MEASURE_JS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::ostringstream script;
  script << in.rdbuf();
  std::string const page = "<!doctype html><meta charset=\"utf-8\"><script>" + script.str() +
                           "\nmeasureRoundTrips((args) => window.webkit.messageHandlers.echo.postMessage(args),"
                           " (out) => window.webkit.messageHandlers.report.postMessage(JSON.stringify(out)),"
                           " (name) => window.webkit.messageHandlers.mark.postMessage(name));"
                           "</script>";
  gtk_init(&argc, &argv);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "echo", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "mark", nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "report");
  g_signal_connect(manager, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::mark", G_CALLBACK(on_mark), nullptr);
  g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "https://bench.invalid/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
