/*
 * Checks how settings and workspace records are read, first from text alone and then from files in
 * a scratch folder. The text tests are tables whose rows give JSON and either the parsed value or
 * nullopt for a refusal. Both record kinds may be written as an object or as an array that gives
 * the members by position. The helpers below set one member and leave the rest at their defaults,
 * so comparing with their result also shows that nothing else was filled in.
 */
#include "profile/settings_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mb {
namespace {

namespace fs = std::filesystem;

Settings language(std::string tag) {
  Settings settings;
  settings.values.ui_language = std::move(tag);
  return settings;
}
Settings palette(std::string name) {
  Settings settings;
  settings.values.palette = std::move(name);
  return settings;
}
Settings ui_scale(std::uint32_t scale) {
  Settings settings;
  settings.values.ui_scale = scale;
  return settings;
}

TEST(SettingsFiles, SettingsRecordForms) {
  struct Case {
    std::string_view text;
    std::optional<Settings> expected;
  };
  // In the order of the array form: language, palette, animated stars, UI scale, chat scale. The
  // object row and the array row below must both produce it.
  SettingsValues const full{"de", "fjord", false, 70, 140};
  // Null inside values counts as an absent member, but values itself may not be null. A scale must
  // be written as a plain whole number of 32 bits: 4294967295 is taken and 4294967296 is not,
  // while 100.0, 1e2 and -0 are refused for their spelling. A short inner array leaves the
  // remaining members at their defaults; six elements are one too many.
  Case const cases[] = {
      {R"({"values":{}})", Settings{}},
      {R"({"values":{"ui.language":"de","appearance.palette":"fjord","appearance.animatedStars":false,)"
       R"("appearance.uiScale":70,"appearance.chatScale":140}})",
       Settings{full}},
      {R"([["de","fjord",false,70,140]])", Settings{full}},
      {R"([["de"]])", language("de")},
      {R"([[]])", Settings{}},
      {R"({"values":{"ui.language":null,"appearance.uiScale":null}})", Settings{}},
      {R"({"values":{"appearance.uiScale":4294967295}})", ui_scale(4294967295u)},
      {" {\"values\":{}} \n\t", Settings{}},
      // Strings are taken as they are.
      {R"({"values":{"appearance.palette":" Fjord"}})", palette(" Fjord")},
      // Unlisted members are skipped whatever they hold.
      {R"({"x":[1,{"y":[null]}],"values":{"ui.language":"de","other":{"a":[[],{}]}},"z":1e999})",
       language("de")},
      {R"({"values":{"x":1,"x":2}})", Settings{}},
      // Refused: missing, null or mistyped members, wrong lengths, duplicates, trailing text.
      {R"({})", std::nullopt},
      {R"({"values":null})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{}, 1])", std::nullopt},
      {R"([[null,null,null,null,null,null]])", std::nullopt},
      {R"({"values":{},"values":{}})", std::nullopt},
      {R"({"values":{"ui.language":"de","ui.language":"fr"}})", std::nullopt},
      {R"({"values":{"appearance.uiScale":100.0}})", std::nullopt},
      {R"({"values":{"appearance.uiScale":1e2}})", std::nullopt},
      {R"({"values":{"appearance.uiScale":-1}})", std::nullopt},
      {R"({"values":{"appearance.uiScale":-0}})", std::nullopt},
      {R"({"values":{"appearance.uiScale":4294967296}})", std::nullopt},
      {R"({"values":{"appearance.animatedStars":"false"}})", std::nullopt},
      {R"({"values":{"appearance.palette":5}})", std::nullopt},
      {R"({"values":{}} {})", std::nullopt},
      {R"({"values":{})", std::nullopt},
      {"", std::nullopt},
      {"\"values\"", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

TEST(SettingsFiles, WorkspaceRecordForms) {
  struct Case {
    std::string_view text;
    std::optional<Workspace> expected;
  };
  // Here the outer members may be missing, so {} and [] both give an empty workspace. Null is
  // accepted for the language, the stars and the scales, but not for the palette or for appearance
  // as a whole. An empty palette compares equal to one that was not given.
  Case const cases[] = {
      {R"({})", Workspace{}},
      {R"({"appearance":{"palette":"sorrel","uiScale":120},"uiLanguagePreference":"ja"})",
       Workspace{{"sorrel", {}, 120u, {}}, "ja"}},
      {R"([["sorrel",true,null,90],"ja"])", Workspace{{"sorrel", true, {}, 90u}, "ja"}},
      {R"([])", Workspace{}},
      {R"({"uiLanguagePreference":null,"appearance":{"animatedStars":null}})", Workspace{}},
      {R"({"appearance":{"palette":""}})", Workspace{}},
      {R"({"appearance":{"palette":null}})", std::nullopt},
      {R"({"appearance":null})", std::nullopt},
      {R"([[],null,1])", std::nullopt},
      {R"({"appearance":["x",null,null,null,null]})", std::nullopt},
      {R"({"uiLanguagePreference":7})", std::nullopt},
      {R"({"appearance":{"chatScale":1.5}})", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_workspace(c.text), c.expected) << c.text;
}

TEST(SettingsFiles, DeeplyNestedUnlistedMemberIsSkipped) {
  // A parser that called itself once per bracket would run out of stack at this depth, so the
  // skipping has to work without recursion.
  std::size_t const depth = 1'000'000;
  std::string text = R"({"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"values":{"ui.language":"fr"}})";
  EXPECT_EQ(parse_settings(text), language("fr"));
  std::string broken = R"({"deep":)" + std::string(depth, '[') + R"(,"values":{}})";
  EXPECT_EQ(parse_settings(broken), std::nullopt);
}

class SettingsFileReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    char name[] = "/tmp/mb-settings-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SettingsFileReads, OnlyRegularFilesAreRead) {
  std::ofstream(dir_ / "real.json") << R"({"values":{"ui.language":"de"}})";
  // The link leads to a readable file with valid content, so a refusal can only be due to the link
  // itself.
  fs::create_symlink("real.json", dir_ / "link.json");
  fs::create_directory(dir_ / "dir.json");
  EXPECT_EQ(read_settings_file(dir_ / "real.json"), language("de"));
  EXPECT_EQ(read_settings_file(dir_ / "link.json"), std::nullopt);
  EXPECT_EQ(read_settings_file(dir_ / "dir.json"), std::nullopt);
  EXPECT_EQ(read_settings_file(dir_ / "missing.json"), std::nullopt);
  EXPECT_EQ(read_workspace_preferences(dir_ / "link.json"), std::nullopt);
}

TEST_F(SettingsFileReads, PersistIntentFollowsLinks) {
  EXPECT_FALSE(persist_intent_exists(dir_));
  // Links are followed here, unlike in the reads above: this one counts as absent until its target
  // exists, and an empty target is enough.
  fs::create_symlink("nowhere", dir_ / "persist-intent.json");
  EXPECT_FALSE(persist_intent_exists(dir_));  // dangling
  std::ofstream(dir_ / "nowhere");
  EXPECT_TRUE(persist_intent_exists(dir_));
}

}  // namespace
}  // namespace mb
