/*
 * Checks the script that hands the startup page its appearance and texts, and the JSON payload
 * that reports a startup status. The script is two assignments to window properties, each holding
 * compact JSON. One test compares the whole script for an empty directory; another takes a script
 * apart and parses both halves, so that values and not spelling are compared. The language can
 * also come from the process environment, so the fixture clears the locale variables before each
 * test.
 */
#include "desktop/startup_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/json/json_reader.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

class StartupBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/mb-startup-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    // Without this the language of the machine running the tests could decide the result. It also
    // undoes the LANG that a test sets, since the environment outlives the test.
    for (char const* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(variable);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StartupBoot, EmptyDataDirectoryAndNoLocaleGiveTheEnglishScript) {
  // This locale names no language, so the choice falls to en-GB and each text maps to itself.
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(startup_boot_script(dir_, std::nullopt),
            "window.__PINEWELL_BOOT_APPEARANCE__={\"animatedStars\":null,\"chatScale\":null,\"palette\":\"pinewell\","
            "\"uiScale\":null};window.__MARROW_BOOT_LOCALE__={\"locale\":\"en-GB\",\"strings\":{"
            "\"Bringing your projects and saved work into view.\":\"Bringing your projects and saved work into view.\","
            "\"Copy\":\"Copy\",\"Opening your workspace\":\"Opening your workspace\",\"Paste\":\"Paste\","
            "\"Preparing Marrowbay\":\"Preparing Marrowbay\",\"Text actions\":\"Text actions\","
            "\"YOUR SPACE TO BUILD\":\"YOUR SPACE TO BUILD\"}};");
}

TEST_F(StartupBoot, ScriptCarriesSettingsAndTranslationsAsEscapedJson) {
  fs::path const locales = dir_ / "res/runtime/payload/frontend/src/locales";
  fs::create_directories(locales);
  // The quotes and the closing tag in the translation need escaping inside a script. "Other" is
  // not a text of the startup page and must not reach it.
  std::ofstream(locales / "de.json") << R"({"locale":"de","strings":{"Copy":"Kopieren \"</script>\"",)"
                                        R"("Paste":"Kopieren \"</script>\"","Other":"x","Text actions":""}})";
  std::ofstream(dir_ / "workspace.json")
      << R"({"appearance":{"palette":"sorrel","animatedStars":false,"chatScale":80},"uiLanguagePreference":"de"})";
  std::string const script = startup_boot_script(dir_, dir_ / "res");

  std::string_view const prefix = "window.__PINEWELL_BOOT_APPEARANCE__=";
  std::string_view const middle = ";window.__MARROW_BOOT_LOCALE__=";
  ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(";")) << script;
  auto const split = script.find(middle);
  // The slices below compute their lengths from split, so they make sense only once the marker was
  // found.
  ASSERT_NE(split, std::string::npos);
  auto appearance = json::parse(std::string_view(script).substr(prefix.size(), split - prefix.size()));
  // The length leaves out everything up to the end of the marker and one more character, the
  // closing ";", which is not JSON.
  auto locale = json::parse(std::string_view(script).substr(split + middle.size()).substr(
      0, script.size() - split - middle.size() - 1));
  ASSERT_TRUE(appearance && locale) << script;
  EXPECT_EQ(*appearance, json::Value(json::Object{{"palette", "sorrel"},
                                                  {"animatedStars", false},
                                                  {"uiScale", nullptr},
                                                  {"chatScale", 80}}));
  // Exactly the seven texts, equal translations kept apart, an empty one passed on.
  json::Value const kopieren = "Kopieren \"</script>\"";
  // The catalogue covers three of these; the other four keep their English text.
  json::Object const strings{
      {"Bringing your projects and saved work into view.", "Bringing your projects and saved work into view."},
      {"Copy", kopieren},
      {"Opening your workspace", "Opening your workspace"},
      {"Paste", kopieren},
      {"Preparing Marrowbay", "Preparing Marrowbay"},
      {"Text actions", ""},
      {"YOUR SPACE TO BUILD", "YOUR SPACE TO BUILD"},
  };
  EXPECT_EQ(*locale, json::Value(json::Object{{"locale", "de"}, {"strings", strings}}));
}

// The title has an entry in the table and is translated, with its quotes escaped. The detail has
// none and passes through unchanged.
TEST(StartupStatus, PayloadIsTranslatedCompactJson) {
  TranslationTable const table{{"Starting your assistant", "Assistent \"startet\""}};
  EXPECT_EQ(startup_status_payload(table, kStatusStarting.title, kStatusStarting.detail),
            "{\"detail\":\"Your projects and conversations are ready to come into view.\","
            "\"title\":\"Assistent \\\"startet\\\"\"}");
}

}  // namespace
}  // namespace mb
