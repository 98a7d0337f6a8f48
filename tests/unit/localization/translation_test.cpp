/*
 * Exercises the loading of a JSON translation catalogue from disk, then lookup and placeholder
 * filling with the resulting table. Loader tests write real files into a temporary folder and ask
 * for them by locale tag, which has to agree with both the file name and the tag inside the file.
 * A refused catalogue yields an empty optional without a reason, whereas a failed lookup hands
 * back the source text. The placeholder tests build their tables in memory and need no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "localization/translation.h"

namespace mb {
namespace {

class LocaleFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/mb-locales-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

  void write(std::string const& file, std::string const& text) {
    // Binary mode keeps the exact bytes that the size and UTF-8 cases depend on, and truncation
    // lets a test reuse one tag for many texts. The stream closes on return, so the text is on
    // disk before a load reads it.
    std::ofstream out(folder_ + "/" + file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // File name and requested tag agree here by construction; only the text can disagree with them.
  std::optional<TranslationTable> load(std::string const& tag, std::string const& text) {
    write(tag + ".json", text);
    return load_translation_table(folder_, tag);
  }

  std::string folder_;
};

// A catalogue whose "strings" holds `count` entries, the first with key and
// value of the given sizes.
std::string catalogue(std::string const& tag, std::size_t count, std::size_t key_bytes = 1,
                      std::size_t value_bytes = 1) {
  // A count of 2 gives {"locale":"de","strings":{"k":"v","1":"x"}}. The first key consists of k's
  // and the others are numbers, so no two entries collide and the count is the real table size.
  std::string text = R"({"locale":")" + tag + R"(","strings":{)";
  text += "\"" + std::string(key_bytes, 'k') + "\":\"" + std::string(value_bytes, 'v') + "\"";
  for (std::size_t i = 1; i < count; ++i) text += ",\"" + std::to_string(i) + "\":\"x\"";
  return text + "}}";
}

// Unknown members such as "extra" are ignored, and whitespace may follow the document. Keys match
// byte for byte, so a different case or a trailing space misses and the source text comes back.
TEST_F(LocaleFolder, LoadsAndTranslates) {
  auto table = load("fr", R"({"locale":"fr","extra":[1,{"a":null}],"strings":{
      "Starting": "Démarrage", "Hello": "first", "Hello": "Bonjour"}} )"
                          "\n\t\r ");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(translate(*table, "Hello"), "Bonjour");  // the later duplicate wins
  EXPECT_EQ(translate(*table, "Starting"), "Démarrage");
  EXPECT_EQ(translate(*table, "starting"), "starting");
  EXPECT_EQ(translate(*table, "Hello "), "Hello ");
  EXPECT_EQ(translate(TranslationTable{}, "Hello"), "Hello");
}

// One bad entry refuses the whole catalogue: the numeric row has a good pair before the bad one,
// yet no partial table is returned.
TEST_F(LocaleFolder, RefusesBrokenCatalogues) {
  struct Case {
    char const* name;
    std::string text;
  };
  Case const cases[] = {
      {"locale of another tag", R"({"locale":"fr-FR","strings":{}})"},
      {"locale missing", R"({"strings":{}})"},
      {"locale not a string", R"({"locale":1,"strings":{}})"},
      {"strings missing", R"({"locale":"fr"})"},
      {"strings an array", R"({"locale":"fr","strings":[]})"},
      {"numeric value", R"({"locale":"fr","strings":{"a":"b","c":1}})"},
      {"null value", R"({"locale":"fr","strings":{"a":null}})"},
      {"trailing text", R"({"locale":"fr","strings":{}} x)"},
      {"two documents", R"({"locale":"fr","strings":{}}{})"},
      {"not an object", R"(["fr"])"},
      {"not JSON", "locale=fr"},
      {"empty file", ""},
      {"invalid UTF-8", "{\"locale\":\"fr\",\"strings\":{\"a\":\"\xff\"}}"},
  };
  for (auto const& c : cases) EXPECT_EQ(load("fr", c.text), std::nullopt) << c.name;
}

// Each limit is tried at its value and one above. The outer object counts as a level, so 126
// nested arrays make 127 levels and 127 arrays make 128. All these texts stay well under the file
// size cap, which therefore cannot cause a refusal here.
TEST_F(LocaleFolder, LimitsAreInclusive) {
  struct Case {
    char const* name;
    std::string text;
    bool accepted;
  };
  Case const cases[] = {
      {"10000 entries", catalogue("de", 10'000), true},
      {"10001 entries", catalogue("de", 10'001), false},
      {"16000-byte key", catalogue("de", 1, 16'000), true},
      {"16001-byte key", catalogue("de", 1, 16'001), false},
      {"32000-byte value", catalogue("de", 1, 1, 32'000), true},
      {"32001-byte value", catalogue("de", 1, 1, 32'001), false},
      {"127 levels", R"({"locale":"de","strings":{},"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       true},
      {"128 levels", R"({"locale":"de","strings":{},"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       false},
  };
  for (auto const& c : cases) EXPECT_EQ(load("de", c.text).has_value(), c.accepted) << c.name;
}

// Trailing spaces are legal after the document, so padding changes the file size and nothing else:
// 2,097,152 bytes load and one more byte does not.
TEST_F(LocaleFolder, FileSizeCapIsTwoMebibytes) {
  std::string const body = catalogue("es", 1);
  std::size_t const cap = 2 * 1024 * 1024;
  EXPECT_TRUE(load("es", body + std::string(cap - body.size(), ' ')));
  EXPECT_FALSE(load("es", body + std::string(cap + 1 - body.size(), ' ')));
}

TEST_F(LocaleFolder, RefusesLinksUnsupportedTagsAndMissingFiles) {
  write("real.json", catalogue("ja", 1));
  // The link leads to a valid catalogue for this very tag, so the refusal can only come from its
  // being a link.
  ASSERT_EQ(symlink((folder_ + "/real.json").c_str(), (folder_ + "/ja.json").c_str()), 0);
  EXPECT_EQ(load_translation_table(folder_, "ja"), std::nullopt);

  // File name, inner tag and request all agree, leaving the unsupported tag as the cause.
  write("pt.json", catalogue("pt", 1));
  EXPECT_EQ(load_translation_table(folder_, "pt"), std::nullopt);
  write("../escape.json", catalogue("../escape", 1));
  EXPECT_EQ(load_translation_table(folder_ + "/sub", "../escape"), std::nullopt);

  EXPECT_EQ(load_translation_table(folder_, "ru"), std::nullopt);
  // A directory bearing the name of a catalogue is refused like a missing file.
  ASSERT_EQ(mkdir((folder_ + "/uk.json").c_str(), 0700), 0);
  EXPECT_EQ(load_translation_table(folder_, "uk"), std::nullopt);
}

// The table is empty, so the source itself is the template. A placeholder is digits between
// braces, read as a number: "{00}" is argument 0. Whatever does not form one, or has no matching
// argument, stays as written. A stray brace does not end the search: in "a { {0} b" the first
// brace is kept and the later {0} is still filled.
TEST(TranslateWithArgs, Placeholders) {
  struct Case {
    std::string_view source;
    std::vector<std::string> args;
    std::string_view result;
  };
  Case const cases[] = {
      {"The engine did not finish starting. Recovery needs attention: {0}", {"A"},
       "The engine did not finish starting. Recovery needs attention: A"},
      {"The engine did not finish starting. Recovery needs attention: {0}", {},
       "The engine did not finish starting. Recovery needs attention: {0}"},
      {"{1}", {"a"}, "{1}"},
      {"{}", {"a"}, "{}"},
      {"{x}", {"a"}, "{x}"},
      {"{ 0}", {"a"}, "{ 0}"},
      {"{-0}", {"a"}, "{-0}"},
      {"{0", {"a"}, "{0"},
      {"{00}", {"a"}, "a"},
      {"{{0}}", {"a"}, "{a}"},
      {"{0}", {"{0}"}, "{0}"},                          // arguments are not scanned again
      {"{1}{0}{1}", {"a", "b"}, "bab"},
      {"{18446744073709551616}", {"a"}, "{18446744073709551616}"},  // 2^64 overflows
      {"{000000000000000000000000}", {"a"}, "a"},
      {"a { {0} b", {"x"}, "a { x b"},
      {"", {"a"}, ""},
  };
  for (auto const& c : cases) EXPECT_EQ(translate_with_args(TranslationTable{}, c.source, c.args), c.result) << c.source;
}

// Lookup comes before filling, because the key holds the placeholder. Filling first would look for
// "Error: disk full", which the table does not have.
TEST(TranslateWithArgs, FillsTheTranslatedTemplate) {
  TranslationTable const table{{"Error: {0}", "Erreur : {0}"}};
  EXPECT_EQ(translate_with_args(table, "Error: {0}", {"disk full"}), "Erreur : disk full");
}

}  // namespace
}  // namespace mb
