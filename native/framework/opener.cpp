#include "framework/opener.h"

#include <gio/gio.h>

#include "framework/dispatch.h"

namespace mb::fw {
namespace {

Result<void> launch_uri(std::string const& uri) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return unexpected(Error{error ? error->message : "could not open the address"});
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
