// The application: a builder that registers plugins, managed state, URI
// schemes, the command handler and the setup step; build() runs the plugins'
// setups in registration order; run() hands the main thread to the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "core/result.h"
#include "framework/app_config.h"
#include "framework/app_handle.h"
#include "framework/commands.h"
#include "framework/plugin.h"
#include "framework/uri_scheme.h"

namespace mb::fw {

enum class RunEventKind { Ready, ExitRequested, Exit };

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  RunEventKind kind() const { return kind_; }
  // ExitRequested: the code asked for, none when the last window closed.
  // Exit: the code the process ends with.
  std::optional<int> exit_code() const { return code_; }
  // ExitRequested only: the application keeps running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

using SetupFn = std::function<Result<void>(AppHandle const& app)>;
using RunCallback = std::function<void(AppHandle const& app, RunEvent& event)>;

class App {
 public:
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  AppHandle const& handle() const { return handle_; }
  // Runs the event loop; the process ends inside it with the exit code.
  [[noreturn]] void run(RunCallback on_event);

 private:
  AppHandle handle_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(typeid(T), std::move(value));
    return *this;
  }
  // Registered on every web context of the application.
  Builder& register_asynchronous_uri_scheme(std::string scheme, UriSchemeHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  // Runs once on the main thread when the loop is ready; an error ends the
  // application with status 1.
  Builder& setup(SetupFn fn);
  // Initialises GTK, then runs the plugin setups in registration order.
  Result<App, Error> build(context::AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::vector<std::pair<std::string, UriSchemeHandler>> schemes_;
  CommandHandler invoke_handler_;
  SetupFn setup_;
};

// The framework's clean-up before the process ends early (a handed-over second
// instance): flushes the standard streams, then ends with `code`.
[[noreturn]] void exit_process(int code);

}  // namespace mb::fw
