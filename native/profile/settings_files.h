// The user's settings files that the host reads (never writes) before the
// frontend runs: "settings.json" and "workspace.json" in the data directory.
// Listed members are strict; members no record lists are skipped at any depth.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mb {

// "values" of "settings.json": a flat object whose keys contain dots.
struct SettingsValues {
  std::optional<std::string> ui_language;     // "ui.language"
  std::optional<std::string> palette;         // "appearance.palette"
  std::optional<bool> animated_stars;         // "appearance.animatedStars"
  std::optional<std::uint32_t> ui_scale;      // "appearance.uiScale"
  std::optional<std::uint32_t> chat_scale;    // "appearance.chatScale"
  bool operator==(SettingsValues const&) const = default;
};

struct Settings {
  SettingsValues values;
  bool operator==(Settings const&) const = default;
};

// "appearance" of "workspace.json".
struct Appearance {
  std::string palette;  // empty when absent
  std::optional<bool> animated_stars;
  std::optional<std::uint32_t> ui_scale;
  std::optional<std::uint32_t> chat_scale;
  bool operator==(Appearance const&) const = default;
};

struct Workspace {
  Appearance appearance;
  std::optional<std::string> ui_language_preference;  // "uiLanguagePreference"
  bool operator==(Workspace const&) const = default;
};

// One document and nothing but whitespace after it; none for any error.
std::optional<Settings> parse_settings(std::string_view text);
std::optional<Workspace> parse_workspace(std::string_view text);

// None unless the path is a regular file (a link is refused) that reads
// and parses. No size cap.
std::optional<Settings> read_settings_file(std::filesystem::path const& path);
std::optional<Workspace> read_workspace_preferences(std::filesystem::path const& path);

inline constexpr std::string_view kPersistIntentFile = "persist-intent.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kWorkspaceFile = "workspace.json";

// Whether "persist-intent.json" exists; a link counts when its target does.
bool persist_intent_exists(std::filesystem::path const& data_dir);

}  // namespace mb
