// The interface language of the host's own texts: chosen from the user's
// settings files, else the environment, else "en-GB"; its catalogue comes
// from the installed baseline runtime. Nothing is cached between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "localization/translation.h"

namespace mb::fw {
class AppHandle;
}

namespace mb {

// With explicit language candidates (as locale_candidates_from_env gives).
std::string resolve_ui_locale(std::filesystem::path const& data_dir, std::vector<std::string> const& candidates);
// With the process environment's candidates.
std::string resolve_ui_locale(std::filesystem::path const& data_dir);

// "<resources>/runtime/payload/frontend/src/locales"
std::filesystem::path ui_locale_folder(std::filesystem::path const& resource_dir);

// The catalogue of the interface language; empty when there is none or it
// is refused, so every lookup gives its English source text.
TranslationTable load_ui_locale(std::optional<std::filesystem::path> const& resource_dir,
                                std::filesystem::path const& data_dir);
// The same for the running application and this process's data directory.
TranslationTable load_ui_locale(fw::AppHandle const& app);

}  // namespace mb
