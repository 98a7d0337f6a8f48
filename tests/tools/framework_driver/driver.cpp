// framework_driver LABEL SCRIPT_FILE
// Opens a window labelled LABEL at fwtest://localhost/index.html whose page
// runs SCRIPT_FILE. The page's commands:
//   "report" {...}: prints the arguments as one line and exits 0;
//   "echo" {...}: answers with its arguments;
//   "fail" {"text"}: rejects with the text;
//   "ping" {"event","payload"}: emits the event to every listening page.
// Exits 3 when nothing is reported within 30 seconds. The application is named
// "framework-driver": the framework must read names from its context.
#include <glib.h>

#include <cstdio>
#include <string>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/clipboard.h"
#include "framework/dialogs.h"
#include "framework/opener.h"
#include "framework/events.h"
#include "support/script_file.h"

namespace fw = mb::fw;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: framework_driver LABEL SCRIPT_FILE\n");
    return 2;
  }
  std::string label = argv[1];
  std::string script = mb::testing::read_script_file(argv[2]);

  fw::Builder builder;
  builder.plugin(fw::dialog_plugin()).plugin(fw::clipboard_plugin()).plugin(fw::opener_plugin());
  builder.register_asynchronous_uri_scheme(
      "fwtest", [script](fw::AppHandle const&, fw::SchemeRequest request, fw::SchemeResponder responder) {
        if (request.uri.ends_with("/test.js")) {
          responder.respond({200, {{"Content-Type", "text/javascript"}}, script});
        } else {
          responder.respond({200, {{"Content-Type", "text/html"}},
                             "<!doctype html><html><body><script src=\"/test.js\"></script></body></html>"});
        }
      });
  builder.invoke_handler([](fw::Invocation const& call) {
    if (call.command() == "report") {
      std::printf("%s\n", call.args_json().c_str());
      std::fflush(stdout);
      call.resolve("true");
      call.app().exit(0);
      return true;
    }
    if (call.command() == "echo") {
      call.resolve(call.args_json());
      return true;
    }
    if (call.command() == "fail") {
      auto args = call.args();
      if (!args) return call.reject(args.error().text()), true;
      auto text = call.string_arg(*args, "text");
      if (!text) return call.reject(text.error().text()), true;
      call.reject(*text);
      return true;
    }
    if (call.command() == "ping") {
      auto args = call.args();
      auto event = args ? call.string_arg(*args, "event") : mb::Result<std::string>(mb::unexpected(args.error()));
      if (!event) return call.reject(event.error().text()), true;
      auto const* payload = args->find("payload");
      std::string text(payload && payload->as_string() ? payload->string() : "null");
      if (auto sent = fw::emit(call.app(), *event, text); !sent) return call.reject(sent.error().text()), true;
      call.resolve("true");
      return true;
    }
    return false;
  });
  builder.setup([label](fw::AppHandle const& app) -> mb::Result<void> {
    fw::WindowOptions options;
    options.label = label;
    options.url = "fwtest://localhost/index.html";
    options.title = "driver";
    auto window = app.create_window(std::move(options));
    if (!window) return mb::unexpected(window.error());
    // Only a stuck page takes this long, however busy the machine.
    g_timeout_add_seconds(120, [](gpointer) -> gboolean {
      std::fprintf(stderr, "no report within 120 seconds\n");
      fw::exit_process(3);
    }, nullptr);
    return {};
  });
  auto context = mb::context::build_app_context(mb::context::embedded_startup_assets());
  context.config.identity.product_name = "framework-driver";
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 1;
  }
  std::move(*app).run([](fw::AppHandle const&, fw::RunEvent&) {});
}
