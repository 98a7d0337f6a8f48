/*
 * Checks how the palette, scales, star animation and interface language are chosen from the JSON
 * files in a data directory, and how the outcome becomes JSON or a translation table. The fixture
 * gives each test its own temporary directory. The two table tests put a row's files there, call
 * the reader and compare, so a row has to clear what the row before it left. Appearance and
 * language are tested apart because one directory can take them from different files.
 */
#include "desktop/boot_appearance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "profile/ui_locale.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

// What lies in the data directory; an absent text means no such file.
struct Files {
  // The defaults let a table row write {} for an empty directory, one text for settings only, and
  // {{}, text} for workspace only.
  Files(std::optional<std::string_view> settings_text = {}, std::optional<std::string_view> workspace_text = {},
        bool persist = false)
      : settings(settings_text), workspace(workspace_text), persist_intent(persist) {}
  std::optional<std::string_view> settings;
  std::optional<std::string_view> workspace;
  // Written as an empty file, so it is the file's presence that counts, not its content.
  bool persist_intent;
};

class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ may copy it
    // only after the call.
    char name[] = "/tmp/mb-boot-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void lay_out(Files const& files) {
    // Rows share one directory, so all three names go first; otherwise a row without settings
    // would read the previous row's. Removing a name that does not exist is no error.
    for (auto const* name : {"settings.json", "workspace.json", "persist-intent.json"}) fs::remove(dir_ / name);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens the file.
    if (files.settings) std::ofstream(dir_ / "settings.json") << *files.settings;
    if (files.workspace) std::ofstream(dir_ / "workspace.json") << *files.workspace;
    if (files.persist_intent) std::ofstream(dir_ / "persist-intent.json");
  }
  fs::path dir_;
};

// Sources are not mixed: with fjord in settings and sorrel at 120 in the workspace, the result is
// fjord with no scale. An unknown palette such as "Fjord" still makes the settings file decide,
// giving pinewell with that file's scale of 90.
TEST_F(SettingsDir, AppearanceComesFromOneSourceOnly) {
  struct Case {
    Files files;
    // Field order is palette, animated stars, interface scale, chat scale; {} means no value.
    BootAppearance expected;
  };
  std::string_view const fjord = R"({"values":{"appearance.palette":"fjord"}})";
  std::string_view const sorrel = R"({"appearance":{"palette":"sorrel","uiScale":120}})";
  // Scales run from 70 to 140 inclusive, and one out of range drops only itself: 69 is lost while
  // 70 beside it stays, and 140 stays while 141 is lost. A workspace whose palette is null or
  // absent yields plain defaults, so its scale of 120 is not used either.
  Case const cases[] = {
      {{}, {"pinewell", {}, {}, {}}},
      // The settings file decides alone once it names a palette.
      {{fjord, sorrel}, {"fjord", {}, {}, {}}},
      {{fjord, sorrel, true}, {"sorrel", {}, 120u, {}}},
      {{R"({"values":{"appearance.uiScale":120}})", sorrel}, {"sorrel", {}, 120u, {}}},
      {{R"({"values":{"appearance.uiScale":120}})", {}}, {"pinewell", {}, {}, {}}},
      {{R"({"values":{"appearance.palette":"Fjord","appearance.uiScale":90}})", sorrel},
       {"pinewell", {}, 90u, {}}},
      {{R"({"values":{"appearance.palette":"","appearance.animatedStars":false}})", sorrel},
       {"pinewell", false, {}, {}}},
      {{R"({"values":{"appearance.palette":"sorrel","appearance.uiScale":69,"appearance.chatScale":70}})"},
       {"sorrel", {}, {}, 70u}},
      {{{}, R"({"appearance":{"palette":"fjord","uiScale":140,"chatScale":141,"animatedStars":true}})"},
       {"fjord", true, 140u, {}}},
      // An unreadable settings file counts as absent.
      {{R"({"values":{"appearance.palette":"fjord","appearance.uiScale":100.0}})", sorrel},
       {"sorrel", {}, 120u, {}}},
      {{R"({"values":{"appearance.palette":"fjord"}} {})", sorrel}, {"sorrel", {}, 120u, {}}},
      {{{}, R"({"appearance":{"palette":null,"uiScale":120}})"}, {"pinewell", {}, {}, {}}},
      {{{}, R"({"appearance":{"uiScale":-120}})"}, {"pinewell", {}, {}, {}}},
  };
  for (auto const& c : cases) {
    lay_out(c.files);
    EXPECT_EQ(read_boot_appearance(dir_), c.expected)
        << c.files.settings.value_or("-") << " | " << c.files.workspace.value_or("-") << " | "
        << c.files.persist_intent;
  }
}

TEST_F(SettingsDir, LinkedSettingsFileIsIgnoredButLinkedPersistIntentCounts) {
  std::ofstream(dir_ / "real-settings.json") << R"({"values":{"appearance.palette":"fjord"}})";
  // The target is relative, so it resolves against the directory that holds the link.
  fs::create_symlink("real-settings.json", dir_ / "settings.json");
  EXPECT_EQ(read_boot_appearance(dir_).palette, "pinewell");
  fs::remove(dir_ / "settings.json");
  // The same bytes as a regular file are accepted, which shows that the link, not the content, was
  // refused above.
  fs::copy_file(dir_ / "real-settings.json", dir_ / "settings.json");
  EXPECT_EQ(read_boot_appearance(dir_).palette, "fjord");
  fs::create_symlink("real-settings.json", dir_ / "persist-intent.json");
  // The intent file sets the settings aside, and with no workspace file only the default palette
  // remains.
  EXPECT_EQ(read_boot_appearance(dir_).palette, "pinewell");
}

TEST(BootAppearanceJson, KeysInByteOrderAndNoneAsNull) {
  EXPECT_EQ(json::to_compact(appearance_to_json_value({})),
            R"({"animatedStars":null,"chatScale":null,"palette":"pinewell","uiScale":null})");
  EXPECT_EQ(json::to_compact(appearance_to_json_value({"sorrel", false, 70u, 140u})),
            R"({"animatedStars":false,"chatScale":140,"palette":"sorrel","uiScale":70})");
}

// A value in settings such as "auto" or "FR" keeps the workspace's "ja" from being used, while
// null counts as not set and lets it through. Candidates are tried in order: "C" and "pt_BR" are
// passed over and "zh_TW" gives "zh-Hant". A workspace with a null palette loses its language too.
TEST_F(SettingsDir, LanguageChoosesItsFileApartFromTheAppearance) {
  struct Case {
    Files files;
    std::vector<std::string> candidates;
    std::string_view expected;
  };
  std::vector<std::string> const german_env = {"de_DE.UTF-8"};
  std::vector<std::string> const no_env;
  Case const cases[] = {
      {{}, no_env, "en-GB"},
      {{}, {"C", "pt_BR", "zh_TW"}, "zh-Hant"},
      {{R"({"values":{"ui.language":"de"}})"}, {"fr"}, "de"},
      {{R"({"values":{"ui.language":"de-DE"}})"}, german_env, "de"},
      {{R"({"values":{"ui.language":"auto"}})", R"({"uiLanguagePreference":"ja"})"}, no_env, "en-GB"},
      {{R"({"values":{"ui.language":"FR"}})"}, no_env, "en-GB"},
      {{R"({"values":{"ui.language":null}})", R"({"uiLanguagePreference":"ja"})"}, no_env, "ja"},
      {{R"({"values":{"ui.language":"de"}})", R"({"uiLanguagePreference":"ja"})", true}, no_env, "ja"},
      // Appearance from the workspace, language from the settings file.
      {{R"({"values":{"ui.language":"fil"}})", R"({"uiLanguagePreference":"ja"})"}, no_env, "fil"},
      {{R"({"values":{"ui.language":"de","x":[[{"y":[]}]]},"top":{"a":{}}})"}, no_env, "de"},
      {{{}, R"({"appearance":{"palette":null},"uiLanguagePreference":"ja"})"}, no_env, "en-GB"},
  };
  for (auto const& c : cases) {
    lay_out(c.files);
    EXPECT_EQ(resolve_ui_locale(dir_, c.candidates), c.expected)
        << c.files.settings.value_or("-") << " | " << c.files.workspace.value_or("-");
  }
}

TEST_F(SettingsDir, CatalogueOfTheResolvedLanguage) {
  fs::path const resources = dir_ / "resources";
  fs::path const folder = resources / "runtime/payload/frontend/src/locales";
  fs::create_directories(folder);
  std::ofstream(folder / "de.json") << R"({"locale":"de","strings":{"Copy":"Kopieren"}})";
  // The file name says ja but the content says fr, and this mismatch is what the test expects to
  // be turned down.
  std::ofstream(folder / "ja.json") << R"({"locale":"fr","strings":{"Copy":"x"}})";
  fs::path const data = dir_ / "data";
  fs::create_directories(data);

  std::ofstream(data / "settings.json") << R"({"values":{"ui.language":"de"}})";
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(load_ui_locale(resources, data), (TranslationTable{{"Copy", "Kopieren"}}));
  EXPECT_EQ(load_ui_locale(std::nullopt, data), TranslationTable{});
  // Opening for output truncates, so this replaces the earlier language instead of adding to it.
  std::ofstream(data / "settings.json") << R"({"values":{"ui.language":"ja"}})";
  EXPECT_EQ(load_ui_locale(resources, data), TranslationTable{});  // refused catalogue
  std::ofstream(data / "settings.json") << R"({"values":{"ui.language":"uk"}})";
  EXPECT_EQ(load_ui_locale(resources, data), TranslationTable{});  // none there
}

}  // namespace
}  // namespace mb
