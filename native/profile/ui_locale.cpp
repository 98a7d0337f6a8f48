#include "profile/ui_locale.h"

#include "context/app_context.h"
#include "framework/app_handle.h"
#include "localization/locale.h"
#include "profile/data_dir.h"
#include "profile/settings_files.h"

namespace mb {

std::string resolve_ui_locale(std::filesystem::path const& data_dir, std::vector<std::string> const& candidates) {
  // The language chooses its file on its own, apart from the appearance.
  std::optional<std::string> preference;
  if (!persist_intent_exists(data_dir)) {
    if (auto settings = read_settings_file(data_dir / kSettingsFile)) preference = settings->values.ui_language;
  }
  if (!preference) {
    if (auto workspace = read_workspace_preferences(data_dir / kWorkspaceFile)) {
      preference = workspace->ui_language_preference;
    }
  }
  // Taken only as written: "fr-FR" or "auto" go to the environment.
  if (preference && is_supported_locale(*preference)) return *preference;
  for (auto const& candidate : candidates) {
    if (auto tag = normalize_locale(candidate)) return *tag;
  }
  return "en-GB";
}

std::string resolve_ui_locale(std::filesystem::path const& data_dir) {
  return resolve_ui_locale(data_dir, locale_candidates_from_env());
}

std::filesystem::path ui_locale_folder(std::filesystem::path const& resource_dir) {
  return resource_dir / "runtime" / "payload/frontend/src/locales";
}

TranslationTable load_ui_locale(std::optional<std::filesystem::path> const& resource_dir,
                                std::filesystem::path const& data_dir) {
  if (!resource_dir) return {};
  auto table = load_translation_table(ui_locale_folder(*resource_dir).string(), resolve_ui_locale(data_dir));
  return table ? std::move(*table) : TranslationTable{};
}

TranslationTable load_ui_locale(fw::AppHandle const& app) {
  return load_ui_locale(context::current_resource_dir(app.context().config.identity.product_name),
                        resolve_data_dir());
}

}  // namespace mb
