/*
 * Chooses the data directory by a fixed order of preference. The overload taking DataDirEnv holds
 * the rule and touches no process state; the one without arguments gathers the values and passes
 * them on. PINEWELL_DATA_DIR is captured once, so the capture should come before anything changes
 * the working directory or that variable.
 */
#include "profile/data_dir.h"

#include <cstdlib>
#include <mutex>

#include "core/canonical_path.h"
#include "core/passwd_home.h"
#include "profile/isolated_profile.h"

namespace mb {
namespace {

std::optional<std::string> env(char const* name) {
  char const* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The string is written only inside call_once, and resolve_data_dir() goes through that call
// before reading it, so threads see the finished value.
std::once_flag g_env_once;
std::optional<std::string> g_data_dir_env;

}  // namespace

std::filesystem::path resolve_data_dir(DataDirEnv const& e) {
  if (e.isolated_profile) return *e.isolated_profile;
  if (e.data_dir) return *e.data_dir;
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is passed over, and the choice falls to the home directory.
  if (e.xdg_config_home && e.xdg_config_home->starts_with('/')) {
    config = *e.xdg_config_home;
  } else if (e.home && !e.home->empty()) {
    config = std::filesystem::path(*e.home) / ".config";
  } else if (e.passwd_home && !e.passwd_home->empty()) {
    config = std::filesystem::path(*e.passwd_home) / ".config";
  } else {
    config = ".";
  }
  return config / "Pinewell Live";
}

void capture_data_dir_env() {
  std::call_once(g_env_once, [] {
    auto value = env("PINEWELL_DATA_DIR");
    if (!value || value->empty()) return;
    // Made absolute once, so the host and the agent it starts later agree.
    if (value->front() != '/') {
      std::error_code error;
      auto const cwd = std::filesystem::current_path(error);
      if (!error) value = (cwd / *value).string();
    }
    g_data_dir_env = std::move(value);
  });
}

std::filesystem::path resolve_data_dir() {
  capture_data_dir_env();
  DataDirEnv e;
  e.isolated_profile = isolated_profile();
  // Under an isolated profile none of the other sources is consulted. The password database is
  // asked only when HOME is unset or empty.
  if (!e.isolated_profile) {
    e.data_dir = g_data_dir_env;
    e.xdg_config_home = env("XDG_CONFIG_HOME");
    e.home = env("HOME");
    if (!e.home || e.home->empty()) e.passwd_home = passwd_home();
  }
  return resolve_data_dir(e);
}

Result<std::filesystem::path, OsError> with_canonical_ancestors(std::filesystem::path const& data_dir) {
  std::filesystem::path path = data_dir;
  if (path.is_relative()) {
    std::error_code error;
    path = std::filesystem::current_path(error) / path;
    if (error) return unexpected(OsError{error.value()});
  }
  // "/a/b/" and "/a/b/." name b itself.
  while (path != path.root_path() && (!path.has_filename() || path.filename() == ".")) path = path.parent_path();
  // ".." is left to the no-link check, which refuses it.
  if (path.filename() == ".." || path == path.root_path()) return path;
  // Only the parent is resolved: if /home/u links to /mnt/u, /home/u/data becomes /mnt/u/data. A
  // link at the last name stays visible to later checks.
  auto parent = canonical_path(path.parent_path().native());
  if (!parent) return unexpected(std::move(parent).error());
  return *parent / path.filename();
}

std::string window_title(std::string_view title) {
  std::string out(title);
  if (isolated_profile()) out += kIsolatedTitleSuffix;
  return out;
}

}  // namespace mb
