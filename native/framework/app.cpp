#include "framework/app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/open_file_limit.h"
#include "framework/app_core.h"
#include "framework/dispatch.h"
#include "framework/window_impl.h"

namespace mb::fw {

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

context::AppContext const& AppHandle::context() const { return core_->context; }

std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
  std::lock_guard guard(core_->state_mutex);
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second;
}

bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard guard(core_->state_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

void AppHandle::exit(int code) const {
  auto core = core_;
  (void)run_on_main([core, code] { request_exit(*core, code); });
}

void AppHandle::restart() const {
  auto core = core_;
  (void)run_on_main([core] { perform_exit(*core, 0, true); });
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard guard(core_->windows_mutex);
  auto found = core_->windows.find(label);
  if (found == core_->windows.end()) return std::nullopt;
  return Window(found->second);
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard guard(core_->windows_mutex);
  std::vector<Window> all;
  for (auto const& [label, impl] : core_->windows) all.emplace_back(impl);
  return all;
}

bool AppCore::is_local_page(std::string_view url) const {
  std::vector<std::string_view> names(scheme_names.begin(), scheme_names.end());
  return context::is_local_page(url, kAppOrigin, names);
}

namespace {

void send_run_event(AppCore& core, RunEvent& event) {
  auto handle = core.handle();
  for (auto& plugin : core.plugins) plugin->on_run_event(handle, event);
  if (core.run_callback) core.run_callback(handle, event);
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr)) return args;
  std::string all(contents, length);
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Libraries keep descriptors without close-on-exec (the web engine's
// allocator holds /dev/urandom open): the new image gets only the standard
// streams. Marked rather than closed, so that a failed exec still ends cleanly.
void keep_only_standard_streams_across_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 have no such flag: one descriptor at a time.
  g_autoptr(GDir) open_fds = g_dir_open("/proc/self/fd", 0, nullptr);
  if (!open_fds) return;
  while (char const* name = g_dir_read_name(open_fds)) {
    int const fd = std::atoi(name);
    if (fd > 2) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

[[noreturn]] void restart_process(int code) {
  auto args = own_arguments();
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  keep_only_standard_streams_across_exec();
  // The new image starts from the user's limit, as the first one did, and
  // raises it again; one that failed to start ends here anyway.
  restore_user_open_file_limit();
  if (!args.empty()) ::execv("/proc/self/exe", argv.data());
  // Could not start again: end as a normal exit would.
  exit_process(code);
}

gboolean on_loop_ready(gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  core.context.assets.prepare();
  if (core.setup) {
    if (auto done = core.setup(core.handle()); !done) {
      std::fprintf(stderr, "%s\n", done.error().text().c_str());
      perform_exit(core, 1, false);
      return G_SOURCE_REMOVE;
    }
  }
  RunEvent ready(RunEventKind::Ready, std::nullopt);
  send_run_event(core, ready);
  return G_SOURCE_REMOVE;
}

struct EndSignal {
  AppCore* core;
  int number;
};

// Main loop: a session that ends or a terminal that closes takes the same way
// out as any exit, so the Exit listeners (an agent's disconnect) still run.
gboolean on_end_signal(gpointer data) {
  auto const& end = *static_cast<EndSignal*>(data);
  if (!end.core->exiting) {
    end.core->end_signal = end.number;
    perform_exit(*end.core, 128 + end.number, false);
  }
  return G_SOURCE_CONTINUE;
}

void free_end_signal(gpointer data) { delete static_cast<EndSignal*>(data); }

// Ends by the signal itself, so the parent sees what ended the process.
[[noreturn]] void end_by_signal(int number) {
  std::fflush(nullptr);
  ::signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

}  // namespace

void request_exit(AppCore& core, std::optional<int> code) {
  if (core.exiting) return;
  RunEvent event(RunEventKind::ExitRequested, code);
  send_run_event(core, event);
  if (event.exit_prevented() || core.exiting) return;
  perform_exit(core, code.value_or(0), false);
}

void perform_exit(AppCore& core, int code, bool restart) {
  if (core.exiting) return;
  core.exiting = true;
  core.exit_code = code;
  core.restart = restart;
  for (auto& window : core.handle().windows()) (void)window.destroy();
  RunEvent event(RunEventKind::Exit, code);
  send_run_event(core, event);
  detail::mark_loop_ended();
  if (core.loop) g_main_loop_quit(core.loop.get());
}

void forget_window(AppCore& core, std::string const& label) {
  bool last = false;
  {
    std::lock_guard guard(core.windows_mutex);
    core.windows.erase(label);
    last = core.windows.empty();
  }
  if (last && !core.exiting) request_exit(core, std::nullopt);
}

[[noreturn]] void App::run(RunCallback on_event) {
  auto core = handle_.core();
  core->run_callback = std::move(on_event);
  core->loop.reset(g_main_loop_new(nullptr, FALSE));
  // Ahead of everything queued: an end signal must not wait behind posted work.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(G_PRIORITY_HIGH, number, on_end_signal, new EndSignal{core.get(), number},
                           free_end_signal);
  }
  // The setup step opens the startup window, which the user waits for: it
  // goes ahead of whatever the toolkit queued while the web context was made.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, core.get(), nullptr);
  g_main_loop_run(core->loop.get());
  if (core->end_signal) end_by_signal(core->end_signal);
  if (core->restart) restart_process(core->exit_code);
  exit_process(core->exit_code);
}

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, UriSchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}

Result<App, Error> Builder::build(context::AppContext context) {
  detail::mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(Error{"failed to initialize GTK: cannot open display"});

  auto core = std::make_shared<AppCore>(std::move(context));
  core->self = core;
  core->invoke_handler = std::move(invoke_handler_);
  core->setup = std::move(setup_);
  for (auto& [scheme, handler] : schemes_) {
    if (scheme == kAppScheme) return unexpected(Error{"URI scheme `app` is the framework's own"});
    core->scheme_names.push_back(scheme);
  }
  core->schemes = std::move(schemes_);
  for (auto& [type, value] : states_) core->states.emplace(type, std::move(value));
  core->plugins = std::move(plugins_);

  core->web_context = make_web_context(*core, WindowOptions{});
  AppHandle handle(core);
  for (auto& plugin : core->plugins) {
    if (auto done = plugin->setup(handle); !done) {
      return unexpected(Error{"failed to initialize plugin `" + std::string(plugin->name()) +
                                   "`: " + done.error().text()});
    }
  }
  return App(handle);
}

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  // Other threads may still run: skip static destructors they could race.
  ::_exit(code);
}

}  // namespace mb::fw
