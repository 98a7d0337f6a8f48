// startup_page_driver SCRIPT_FILE
// Opens the startup window as the host does (data directory from
// PINEWELL_DATA_DIR, catalogues from the resource directory) with SCRIPT_FILE
// run at document start after the boot script. The page's commands:
//   "report" {...}: prints the arguments as one line and exits 0;
//   "text_clipboard" {"action","text"}: "write" records the text, "read"
//     answers the last one; both reject while the mode is "fail";
//   "clipboard_log" {}: the texts written so far;
//   "clipboard_mode" {"mode"}: "ok" or "fail";
//   "emit_raw" {"payload"}: sends that JSON text as the startup status;
//   "emit_status" {"title","detail"}: emit_startup_status from another thread;
//   "window" {"op"}: "hide", "show" or "close" (a close request).
// Exits 3 when nothing is reported within 60 seconds.
#include <glib.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "core/json/json_writer.h"
#include "framework/app.h"
#include "framework/events.h"
#include "agent/bridge.h"
#include "profile/data_dir.h"
#include "desktop/startup_window.h"
#include "support/script_file.h"

namespace fw = mb::fw;
namespace json = mb::json;

namespace {

struct Clipboard {
  std::mutex mutex;  // guards both members
  std::vector<std::string> written;
  bool failing = false;
};

std::string arg(json::Object const& args, std::string_view name) {
  auto const* value = args.find(name);
  return std::string(value && value->as_string() ? value->string() : std::string_view());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_page_driver SCRIPT_FILE\n");
    return 2;
  }
  std::string script = mb::testing::read_script_file(argv[1]);
  auto bridge = std::make_shared<mb::Bridge>();
  auto clipboard = std::make_shared<Clipboard>();

  fw::Builder builder;
  builder.manage(bridge);
  builder.invoke_handler([clipboard](fw::Invocation const& call) {
    auto parsed = call.args();
    json::Object const empty;
    json::Object const* object = parsed ? parsed->as_object() : nullptr;
    json::Object const& args = object ? *object : empty;
    std::string const& command = call.command();
    if (command == "report") {
      std::printf("%s\n", call.args_json().c_str());
      std::fflush(stdout);
      call.resolve("true");
      call.app().exit(0);
    } else if (command == "text_clipboard") {
      std::lock_guard lock(clipboard->mutex);
      if (clipboard->failing) {
        call.reject("clipboard refused");
      } else if (arg(args, "action") == "write") {
        clipboard->written.push_back(arg(args, "text"));
        call.resolve("true");
      } else {
        call.resolve(json::to_compact(clipboard->written.empty() ? json::Value() : clipboard->written.back()));
      }
    } else if (command == "clipboard_log") {
      std::lock_guard lock(clipboard->mutex);
      json::Array texts;
      for (auto const& text : clipboard->written) texts.push_back(text);
      call.resolve(json::to_compact(texts));
    } else if (command == "clipboard_mode") {
      std::lock_guard lock(clipboard->mutex);
      clipboard->failing = arg(args, "mode") == "fail";
      call.resolve("true");
    } else if (command == "emit_raw") {
      auto sent = fw::emit_to(call.app(), mb::kStartupLabel, mb::kStartupStatusEvent, arg(args, "payload"));
      sent ? call.resolve("true") : call.reject(sent.error().text());
    } else if (command == "emit_status") {
      std::thread([app = call.app(), title = arg(args, "title"), detail = arg(args, "detail")] {
        mb::emit_startup_status(app, title, detail);
      }).join();
      call.resolve("true");
    } else if (command == "window") {
      auto window = call.app().get_window(mb::kStartupLabel);
      std::string const op = arg(args, "op");
      mb::Result<void> done = mb::unexpected(mb::Error{"no startup window"});
      if (window && op == "hide") done = window->hide();
      if (window && op == "show") done = window->show();
      if (window && op == "close") done = window->close();
      done ? call.resolve("true") : call.reject(done.error().text());
    } else {
      return false;
    }
    return true;
  });
  builder.setup([bridge, script](fw::AppHandle const& app) -> mb::Result<void> {
    auto options = mb::startup_window_options(mb::startup_boot_script(
        mb::resolve_data_dir(), mb::context::current_resource_dir(app.context().config.identity.product_name)));
    options.init_scripts.push_back(script);
    auto window = app.create_window(std::move(options));
    if (!window) return mb::unexpected(window.error());
    window->on_window_event(
        [app, bridge](fw::WindowEvent const& event) { mb::on_startup_window_event(app, *bridge, event); });
    // Only a stuck page takes this long, however busy the machine.
    g_timeout_add_seconds(120, [](gpointer) -> gboolean {
      std::fprintf(stderr, "no report within 120 seconds\n");
      fw::exit_process(3);
    }, nullptr);
    return {};
  });
  auto app = builder.build(mb::context::build_app_context(mb::context::embedded_startup_assets()));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 1;
  }
  std::move(*app).run([](fw::AppHandle const&, fw::RunEvent&) {});
}
