// "--isolated-profile DIR": runs against a synthetic profile directory that is
// marked as such, never a user's real profile. Selected once per process.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mb {

inline constexpr std::string_view kIsolatedProfileOption = "--isolated-profile";
inline constexpr std::string_view kIsolatedProfileMarker = "marrowbay-qualification-profile.json";

// Scans the arguments after the program name; the canonical directory when
// the option was given and accepted, none when absent, or the refusal reason.
// Does not touch the process-wide cell.
Result<std::optional<std::filesystem::path>> scan_isolated_profile(
    std::span<std::string const> args);

// Checks one option value; the canonical directory or the refusal reason.
Result<std::filesystem::path> validate_isolated_profile(std::string const& value);

// Scans and, on success with a directory, writes the process-wide cell once.
// Main thread, before any other thread of the host exists.
Result<void> select_isolated_profile(std::span<std::string const> args);

// The selected directory, readable from any thread once written.
std::optional<std::filesystem::path> isolated_profile();

// "<identifier>.qualification<16 hex digits>" for a canonical directory.
std::string qualification_identifier(std::string_view identifier,
                                     std::filesystem::path const& canonical_dir);

}  // namespace mb
