#include "framework/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "core/open_file_limit.h"
#include "framework/dispatch.h"
#include "framework/gobject_ptr.h"

namespace mb::fw {
namespace {

// In the started program's process, between its fork and its exec.
void give_user_limits(gpointer) { restore_user_open_file_limit(); }

// The desktop's default program for the address, found as GIO's own launch
// finds it: by the address's scheme, else by what the address names.
GAppInfo* default_program(std::string const& uri) {
  g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
  if (scheme && *scheme) {
    if (GAppInfo* program = g_app_info_get_default_for_uri_scheme(scheme)) return program;
  }
  g_autoptr(GFile) file = g_file_new_for_uri(uri.c_str());
  return g_file_query_default_handler(file, nullptr, nullptr);
}

Result<void> launch_uri(std::string const& uri) {
  g_autoptr(GError) error = nullptr;
  GPtr<GAppInfo> program(default_program(uri));
  gboolean launched = FALSE;
  if (program && G_IS_DESKTOP_APP_INFO(program.get())) {
    // A program of the desktop's own is started with the user's open-file
    // limit, not the host's raised one.
    GList one{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(program.get()), &one, nullptr,
                                                         G_SPAWN_SEARCH_PATH, give_user_limits, nullptr, nullptr,
                                                         nullptr, &error);
  } else {
    // None found, or not a desktop entry: GIO's own way, which also asks the
    // desktop portal.
    launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  }
  if (!launched) return unexpected(Error{error ? error->message : "could not open the address"});
  return {};
}

std::string file_uri(std::filesystem::path const& path) {
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  return uri ? uri : "";
}

// The file manager's standard interface, which selects the item; false when
// there is no session bus or nobody answers there.
bool show_in_file_manager(std::string const& uri) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // The floating arguments are the call's to sink.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  return reply != nullptr;
}

}  // namespace

Result<void> open_url(std::string const& url) {
  // Only web and mail links: anything else could start a local program.
  if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("mailto:"))
    return unexpected(Error{"only http, https and mailto addresses are opened"});
  return launch_uri(url);
}

Result<void> open_path(std::filesystem::path const& path) {
  if (!path.is_absolute()) return unexpected(Error{"the path must be absolute"});
  auto uri = file_uri(path);
  if (uri.empty()) return unexpected(Error{"the path cannot be turned into a file address"});
  return launch_uri(uri);
}

Result<void> reveal_item_in_dir(std::filesystem::path const& path) {
  if (!path.is_absolute()) return unexpected(Error{"the path must be absolute"});
  auto uri = file_uri(path);
  if (uri.empty()) return unexpected(Error{"the path cannot be turned into a file address"});
  // Without a file manager that selects the item, the folder itself is opened.
  if (show_in_file_manager(uri)) return {};
  return launch_uri(file_uri(path.parent_path()));
}

}  // namespace mb::fw
