#include "single-instance/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "core/files.h"
#include "framework/app.h"
#include "framework/app_handle.h"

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

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, Unref<GDBusConnection>>;

std::string error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// A new, private connection to the session bus (not the shared singleton).
Result<ConnectionPtr> open_session_bus() {
  GError* raw = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw),
                                                     &g_free);
  if (!address) return unexpected(Error{error_text(ErrorPtr(raw).get())});
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &raw);
  if (!connection) return unexpected(Error{error_text(ErrorPtr(raw).get())});
  return ConnectionPtr(connection);
}

std::string valid_utf8(std::string const& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  std::unique_ptr<gchar, decltype(&g_free)> fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())),
                                                   &g_free);
  return fixed.get();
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
  GVariantIter* iter = nullptr;
  gchar const* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  gchar const* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
  g_variant_iter_free(iter);
  served->callback(served->app, std::move(argv), cwd);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable kVTable{handle_method_call, nullptr, nullptr, {}};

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
    if (owned) return {};
    if (owned.error() == Outcome::taken) return hand_over(name, path);
    // No usable bus: run unprotected. The warning goes to the diagnostic log,
    // which has no sink, so nothing is shown.
    return {};
  }

  void on_run_event(fw::AppHandle const& app, fw::RunEvent& event) override {
    if (event.kind() != fw::RunEventKind::Exit) return;
    auto connection = app.state<SingleInstanceConnection>();
    auto name = app.state<SingleInstanceName>();
    if (!connection || !name || !g_dbus_is_name(name->name.c_str())) return;
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name->name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &raw);
    if (reply) g_variant_unref(reply);
    ErrorPtr ignored(raw);
  }

 private:
  enum class Outcome { taken, unavailable };

  Result<void, Outcome> own_name(fw::AppHandle const& app, std::string const& name, std::string const& path) {
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str()) ||
        !g_variant_is_object_path(path.c_str())) {
      return unexpected(Outcome::unavailable);
    }
    auto connection = open_session_bus();
    if (!connection) return unexpected(Outcome::unavailable);

    GError* raw = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &raw);
    if (!node) {
      ErrorPtr ignored(raw);
      return unexpected(Outcome::unavailable);
    }
    // Calls are served on a thread of the handler's own, one at a time, so a
    // busy main thread never delays the second launch's answer.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto* served = new Served{callback_, app};
    guint const id = g_dbus_connection_register_object(
        connection->get(), path.c_str(), node->interfaces[0], &kVTable, served,
        [](gpointer data) { delete static_cast<Served*>(data); }, &raw);
    g_main_context_pop_thread_default(context);
    g_dbus_node_info_unref(node);
    if (id == 0) {
      ErrorPtr ignored(raw);
      g_main_context_unref(context);
      return unexpected(Outcome::unavailable);
    }

    GVariant* reply = g_dbus_connection_call_sync(
        connection->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &raw);
    if (!reply) {
      ErrorPtr ignored(raw);
      g_dbus_connection_unregister_object(connection->get(), id);
      g_main_context_unref(context);
      return unexpected(Outcome::unavailable);
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != kPrimaryOwner && result != kAlreadyOwner) {
      g_dbus_connection_unregister_object(connection->get(), id);
      g_main_context_unref(context);
      return unexpected(Outcome::taken);
    }

    std::thread([context] {
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
    app.manage(std::make_shared<SingleInstanceConnection>(SingleInstanceConnection{std::move(*connection)}));
    app.manage(std::make_shared<SingleInstanceName>(SingleInstanceName{name}));
    return {};
  }

  Result<void> hand_over(std::string const& name, std::string const& path) {
    auto fail = [](std::string const& text) { return unexpected(Error{std::string(kForwardFailed) + text}); };
    auto connection = open_session_bus();
    if (!connection) return fail(connection.error().message);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (auto const& arg : own_arguments()) g_variant_builder_add(&args, "s", valid_utf8(arg).c_str());
    std::string const cwd = own_cwd();
    GError* raw = nullptr;
    // No time limit: the running instance answers when it can.
    GVariant* reply = g_dbus_connection_call_sync(connection->get(), name.c_str(), path.c_str(),
                                                  std::string(kInterface).c_str(), std::string(kMethod).c_str(),
                                                  g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &raw);
    if (!reply) return fail(error_text(ErrorPtr(raw).get()));
    g_variant_unref(reply);
    fw::exit_process(0);
  }

  Callback callback_;
};

}  // namespace

std::unique_ptr<fw::Plugin> make_plugin(Callback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace mb::single_instance
