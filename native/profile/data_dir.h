// Where the user's profile and the update storage live, and the window title rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/os_error.h"
#include "core/result.h"

namespace mb {

// What resolve_data_dir consults, gathered once so the rule can be tested.
struct DataDirEnv {
  std::optional<std::filesystem::path> isolated_profile;
  std::optional<std::string> data_dir;  // PINEWELL_DATA_DIR, already absolute
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;         // HOME
  std::optional<std::string> passwd_home;  // the user's entry in the password database
};

std::filesystem::path resolve_data_dir(DataDirEnv const& env);

// Reads PINEWELL_DATA_DIR once (empty counts as unset) and makes a relative
// value absolute against the current directory. Called early at start;
// resolve_data_dir() calls it itself if nobody did.
void capture_data_dir_env();

// The data directory of this process. Neither creates nor checks it.
std::filesystem::path resolve_data_dir();

// The data directory with the folders above it resolved to their canonical
// path, the directory's own name kept: links above it (a linked home, a
// managed ~/.local/share) are the user's, while the update storage's no-link
// rules hold from the data directory down. Its parent must exist.
Result<std::filesystem::path, OsError> with_canonical_ancestors(std::filesystem::path const& data_dir);

inline constexpr std::string_view kIsolatedTitleSuffix = " \xC2\xB7 Isolated qualification";

// The title unchanged, or with " · Isolated qualification" under an isolated profile.
std::string window_title(std::string_view title);

}  // namespace mb
