// The appearance every window starts with, resolved from the user's settings
// files afresh on each call (the frontend may rewrite them at any time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json/json_value.h"

namespace mb {

struct BootAppearance {
  std::string palette = "pinewell";  // "pinewell", "fjord" or "sorrel"
  std::optional<bool> animated_stars;
  std::optional<std::uint32_t> ui_scale;    // 70 to 140
  std::optional<std::uint32_t> chat_scale;  // 70 to 140
  bool operator==(BootAppearance const&) const = default;
};

// "settings.json" decides alone when it names a palette and no
// "persist-intent.json" exists; else "workspace.json"; else the defaults.
// Never fails.
BootAppearance read_boot_appearance(std::filesystem::path const& data_dir);

// {"animatedStars","chatScale","palette","uiScale"}, none written as null.
json::Value appearance_to_json_value(BootAppearance const& appearance);

}  // namespace mb
