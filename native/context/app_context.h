// The application context: everything about the application fixed at build
// time (identity, configuration, icon, embedded startup files, capability
// list, page script bundles). Built once, before the application exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/capabilities.h"
#include "context/embedded_assets.h"
#include "context/window_icon.h"

namespace mb::context {

inline constexpr std::string_view kProductName = "Marrowbay";
inline constexpr std::string_view kVersionText = "1.0.0";
inline constexpr std::string_view kAppIdentifier = "app.marrowbay.desktop";
inline constexpr std::string_view kPackageName = "pinewell-live-native";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
};

struct AppSection {
  bool declares_windows = false;  // every window is made by the host's code
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool global_script_api = true;
  bool app_id_from_identifier = false;  // the toolkit's application gets no id
};

struct BuildSection {
  std::string frontend_dist;  // placeholder folder; the host never reads it
  std::optional<std::string> dev_url;
};

struct PackagingSection {
  std::vector<std::string> icons;
  std::string rpm_release;
  std::uint32_t rpm_epoch = 0;
};

struct Config {
  Identity identity;
  AppSection app;
  BuildSection build;
  PackagingSection bundle;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  bool operator==(SemVer const&) const = default;
};

// "1.0.0" -> {1,0,0}; none for anything that is not MAJOR.MINOR.PATH[-pre][+build].
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The page script bundles every webview receives, in this order; the framework
// owns their text.
enum class GlobalScript { framework_api, clipboard_api, dialog_api, opener_api };

struct AppContext {
  Config config;
  PackageInfo package;
  std::optional<RgbaImage> app_icon;
  RgbaImage default_window_icon;
  EmbeddedAssetTable assets;
  CapabilityList capabilities;
  std::vector<GlobalScript> global_scripts;
};

// Straight-line from constants; no failure result.
AppContext build_app_context(EmbeddedAssetTable assets);

// Where the application's resources live, derived from the product name:
// the executable's folder under a "target" folder, else a canonical
// "../lib/<product>" beside it, else inside the AppImage mount, else
// "/usr/lib/<product>". `appimage_dir` is the AppImage mount when running from one.
std::filesystem::path resource_dir(std::filesystem::path const& exe_dir, std::string_view product,
                                   std::optional<std::filesystem::path> const& appimage_dir);

// The same for this process (executable from /proc/self/exe, APPDIR for AppImages).
std::optional<std::filesystem::path> current_resource_dir(std::string_view product);

}  // namespace mb::context
