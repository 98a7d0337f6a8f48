/*
 * Assembles the fixed description of the application and works out where its resource folder is.
 * build_app_context fills one value from constants, the given asset table and the icon and
 * capability builders. Separately, current_resource_dir gathers the process's own path and
 * environment and leaves the choice of folder to resource_dir, which depends on its arguments and
 * the file system.
 */
#include "context/app_context.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace mb::context {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // No leading zeros except "0" itself, digits only.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "1x" is caught by the end check;
  // a number too large for 64 bits is caught by the error code.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build part is cut off first because it may hold a dash itself: "1.0.0+a-b" has build "a-b"
  // and no pre part.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (version.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    if (version.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

AppContext build_app_context(EmbeddedAssetTable assets) {
  Config config{
      .identity = {std::string(kProductName), std::string(kVersionText), std::string(kAppIdentifier),
                   std::nullopt, std::nullopt},
      .app = {},
      .build = {"../frontend-placeholder", std::nullopt},
      .bundle = {{"../build/native-icons/32x32.png", "../build/native-icons/128x128.png",
                  "../build/native-icons/icon.icns", "../build/native-icons/icon.ico"},
                 "1",
                 0},
  };
  // value() throws if kVersionText is ever changed to text that parse_semver rejects.
  PackageInfo package{std::string(kProductName), parse_semver(kVersionText).value(), "", "",
                      std::string(kPackageName)};
  return AppContext{
      .config = std::move(config),
      .package = std::move(package),
      .app_icon = std::nullopt,
      .default_window_icon = default_window_icon(),
      .assets = assets,
      .capabilities = build_capability_list(),
      .global_scripts = {GlobalScript::framework_api, GlobalScript::clipboard_api,
                         GlobalScript::dialog_api, GlobalScript::opener_api},
  };
}

std::filesystem::path resource_dir(std::filesystem::path const& exe_dir, std::string_view product,
                                   std::optional<std::filesystem::path> const& appimage_dir) {
  auto const last = exe_dir.filename();
  auto const second_last = exe_dir.parent_path().filename();
  // Matches /w/target and /w/target/release, but nothing deeper such as /w/target/x/release.
  if (last == "target" || second_last == "target") return exe_dir;
  std::error_code error;
  // canonical fails when the folder does not exist, so this is also the existence test; the two
  // fallbacks below are returned unchecked.
  auto const beside = std::filesystem::canonical(exe_dir / ".." / "lib" / product, error);
  if (!error) return beside;
  if (appimage_dir) return std::filesystem::path(appimage_dir->string() + "/usr/lib/" + std::string(product));
  return std::filesystem::path("/usr/lib/" + std::string(product));
}

std::optional<std::filesystem::path> current_resource_dir(std::string_view product) {
  std::error_code error;
  auto const exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  std::optional<std::filesystem::path> appimage;
  char const* appimage_file = std::getenv("APPIMAGE");
  char const* appdir = std::getenv("APPDIR");
  // APPDIR counts only together with APPIMAGE, and an empty value is treated as unset.
  if (appimage_file && *appimage_file && appdir && *appdir) appimage = appdir;
  return resource_dir(exe.parent_path(), product, appimage);
}

}  // namespace mb::context
