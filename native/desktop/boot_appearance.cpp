/*
 * Chooses the look a new window starts with and reduces it to values the page can use.
 * read_boot_appearance takes one file as the whole source, never mixing fields from two, and then
 * checks them; appearance_to_json_value prepares the result for the boot script.
 */
#include "desktop/boot_appearance.h"

#include "profile/settings_files.h"

namespace mb {
namespace {

// Out-of-range values are dropped, not clamped: 70 and 140 pass, while 141 becomes empty and
// reaches the page as null.
std::optional<std::uint32_t> scale_in_range(std::optional<std::uint32_t> scale) {
  if (scale && *scale >= 70 && *scale <= 140) return scale;
  return std::nullopt;
}

json::Value optional_value(auto const& member) {
  if (!member) return nullptr;
  return json::Value(*member);
}

}  // namespace

BootAppearance read_boot_appearance(std::filesystem::path const& data_dir) {
  Appearance source;
  std::optional<Settings> settings;
  // While the intent file exists the settings file is not even read, so the choice falls to the
  // workspace file.
  if (!persist_intent_exists(data_dir)) settings = read_settings_file(data_dir / kSettingsFile);
  if (settings && settings->values.palette) {
    auto const& values = settings->values;
    source = {*values.palette, values.animated_stars, values.ui_scale, values.chat_scale};
  } else if (auto workspace = read_workspace_preferences(data_dir / kWorkspaceFile)) {
    source = std::move(workspace->appearance);
  }

  BootAppearance out;
  // Any other name, an empty one included, leaves the default "pinewell" in place.
  if (source.palette == "fjord" || source.palette == "sorrel") out.palette = source.palette;
  out.animated_stars = source.animated_stars;
  out.ui_scale = scale_in_range(source.ui_scale);
  out.chat_scale = scale_in_range(source.chat_scale);
  return out;
}

json::Value appearance_to_json_value(BootAppearance const& appearance) {
  return json::Object{
      {"palette", appearance.palette},
      {"animatedStars", optional_value(appearance.animated_stars)},
      {"uiScale", optional_value(appearance.ui_scale)},
      {"chatScale", optional_value(appearance.chat_scale)},
  };
}

}  // namespace mb
