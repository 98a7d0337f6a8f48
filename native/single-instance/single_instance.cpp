#include "single-instance/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>

#include "core/files.h"
#include "framework/app.h"
#include "framework/app_handle.h"
#include "framework/gobject_ptr.h"

namespace mb::single_instance {
namespace {

constexpr char kIntrospection[] =
    "<node>"
    "<interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'>"
    "<arg name='argv' type='as' direction='in'/>"
    "<arg name='cwd' type='s' direction='in'/>"
    "</method>"
    "</interface>"
    "</node>";

constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

using ConnectionPtr = fw::GPtr<GDBusConnection>;

std::string error_text(GError const* error) { return error && error->message ? error->message : "unknown error"; }

// A new, private connection to the session bus (not the shared singleton).
Result<ConnectionPtr> open_session_bus() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return unexpected(Error{error_text(error)});
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  ConnectionPtr connection(g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error));
  if (!connection) return unexpected(Error{error_text(error)});
  return connection;
}

// Gives the name back to the bus; nothing depends on the answer.
void release_name(GDBusConnection* connection, std::string const& name) {
  g_autoptr(GError) ignored = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &ignored);
}

std::string valid_utf8(std::string const& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  g_autofree gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return fixed;
}

// The process's arguments as it received them, argument zero first.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto fd = open_file("/proc/self/cmdline", O_RDONLY);
  if (!fd) return args;
  auto bytes = read_whole(fd->get());
  if (!bytes) return args;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

std::string own_cwd() {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) return {};
  std::string cwd(buffer);
  if (!g_utf8_validate(cwd.data(), static_cast<gssize>(cwd.size()), nullptr)) return {};
  return cwd;
}

// What the exported object holds.
struct Served {
  Callback callback;
  fw::AppHandle app;
};

void handle_method_call(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* served = static_cast<Served*>(user_data);
  if (method != kMethod) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
    return;
  }
  // GDBus already refused bodies that do not have the signature (as, s).
  std::vector<std::string> argv;
  g_autoptr(GVariantIter) iter = nullptr;
  gchar const* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  gchar const* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
  served->callback(served->app, std::move(argv), cwd);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable kVTable{handle_method_call, nullptr, nullptr, {}};

// The thread that answers later launches: it owns the context it is given
// and runs until the process ends.
gpointer serve_calls(gpointer context_data) {
  g_autoptr(GMainContext) context = static_cast<GMainContext*>(context_data);
  g_autoptr(GMainLoop) loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
  return nullptr;
}

}  // namespace

// Managed state, kept only when the name was acquired.
struct SingleInstanceConnection {
  ConnectionPtr connection;
};
struct SingleInstanceName {
  std::string name;
};

std::string bus_name(std::string_view identifier) { return std::string(identifier) + ".SingleInstance"; }

std::string object_path(std::string_view name) {
  std::string path(name);
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  if (!path.starts_with('/')) path.insert(0, 1, '/');
  return path;
}

namespace {

class SingleInstancePlugin final : public fw::Plugin {
 public:
  explicit SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return kPluginName; }

  Result<void> setup(fw::AppHandle const& app) override {
    std::string const name = bus_name(app.context().config.identity.identifier);
    std::string const path = object_path(name);
    auto owned = own_name(app, name, path);
    if (!owned) return unexpected(std::move(owned).error());
    if (*owned == Outcome::taken) return hand_over(name, path);
    // Owned, or no usable bus and so run unprotected. The warning for the
    // latter goes to the diagnostic log, which has no sink, so nothing is shown.
    return {};
  }

  void on_run_event(fw::AppHandle const& app, fw::RunEvent& event) override {
    if (event.kind() != fw::RunEventKind::Exit) return;
    auto connection = app.state<SingleInstanceConnection>();
    auto name = app.state<SingleInstanceName>();
    if (!connection || !name || !g_dbus_is_name(name->name.c_str())) return;
    release_name(connection->connection.get(), name->name);
  }

 private:
  enum class Outcome { owned, taken, unavailable };

  // An error only when the name was won but this process cannot answer on it.
  Result<Outcome> own_name(fw::AppHandle const& app, std::string const& name, std::string const& path) {
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str()) ||
        !g_variant_is_object_path(path.c_str())) {
      return Outcome::unavailable;
    }
    auto connection = open_session_bus();
    if (!connection) return Outcome::unavailable;

    // Every failure below returns at once, so `error` is empty before each call.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return Outcome::unavailable;
    // Calls are served on a thread of the handler's own, one at a time, so a
    // busy main thread never delays the second launch's answer.
    g_autoptr(GMainContext) context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* served = new Served{callback_, app};
    guint const id = g_dbus_connection_register_object(
        connection->get(), path.c_str(), node->interfaces[0], &kVTable, served,
        [](gpointer data) { delete static_cast<Served*>(data); }, &error);
    g_main_context_pop_thread_default(context);
    if (id == 0) return Outcome::unavailable;

    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    if (!reply) {
      g_dbus_connection_unregister_object(connection->get(), id);
      return Outcome::unavailable;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    if (result != kPrimaryOwner && result != kAlreadyOwner) {
      g_dbus_connection_unregister_object(connection->get(), id);
      return Outcome::taken;
    }

    g_autoptr(GThread) thread = g_thread_try_new("single-instance", serve_calls, context, &error);
    if (!thread) {
      // A later launch would wait for an answer forever: give the name back.
      release_name(connection->get(), name);
      g_dbus_connection_unregister_object(connection->get(), id);
      return unexpected(Error{"failed to start the thread that answers later launches: " + error_text(error)});
    }
    g_steal_pointer(&context);  // the thread owns it now
    app.manage(std::make_shared<SingleInstanceConnection>(SingleInstanceConnection{std::move(*connection)}));
    app.manage(std::make_shared<SingleInstanceName>(SingleInstanceName{name}));
    return Outcome::owned;
  }

  Result<void> hand_over(std::string const& name, std::string const& path) {
    auto fail = [](std::string const& text) { return unexpected(Error{std::string(kForwardFailed) + text}); };
    auto connection = open_session_bus();
    if (!connection) return fail(connection.error().message);
    g_auto(GVariantBuilder) args = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("as"));
    for (auto const& arg : own_arguments()) g_variant_builder_add(&args, "s", valid_utf8(arg).c_str());
    std::string const cwd = own_cwd();
    g_autoptr(GError) error = nullptr;
    // No time limit: the running instance answers when it can.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(connection->get(), name.c_str(), path.c_str(),
                                                            std::string(kInterface).c_str(),
                                                            std::string(kMethod).c_str(),
                                                            g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
                                                            G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
    if (!reply) return fail(error_text(error));
    fw::exit_process(0);
  }

  Callback callback_;
};

}  // namespace

std::unique_ptr<fw::Plugin> make_plugin(Callback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace mb::single_instance
