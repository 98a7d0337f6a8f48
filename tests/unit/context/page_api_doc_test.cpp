// docs/page-api.md documents exactly the framework commands the capability
// list grants to pages: one granted without a word, or one documented that a
// page may not call, fails here. (The end-to-end test runs the doc's examples.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "context/capabilities.h"

namespace mb::context {
namespace {

// The keys of the doc's reference tables ("| command | args (default) | ...")
// under its "### `plugin:NAME`" headings: each row's first cell names one or
// more commands of that plugin in backticks.
std::set<std::string> documented_framework_commands(std::istream& doc) {
  std::regex const heading(R"(^###\s+`(plugin:[a-z_]+)`\s*$)");
  std::regex const name("`([a-z_]+)`");
  std::set<std::string> keys;
  std::string plugin, line;
  bool in_reference = false;
  while (std::getline(doc, line)) {
    std::smatch match;
    if (line.starts_with("#")) plugin = std::regex_match(line, match, heading) ? match[1].str() : "";
    if (!line.starts_with("|")) {
      in_reference = false;
      continue;
    }
    if (line.starts_with("| command | args (default) |")) {
      in_reference = true;
      continue;
    }
    if (!in_reference || plugin.empty() || line.starts_with("| ---")) continue;
    std::string const first = line.substr(1, line.find(" | ") - 1);
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it)
      keys.insert(plugin + "|" + (*it)[1].str());
  }
  return keys;
}

TEST(PageApiDoc, DocumentsExactlyTheGrantedFrameworkCommands) {
  char const* source = std::getenv("MB_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream doc(std::string(source) + "/docs/page-api.md");
  ASSERT_TRUE(doc) << "docs/page-api.md";
  std::set<std::string> const documented = documented_framework_commands(doc);
  std::set<std::string> granted;
  for (auto const& [key, entries] : build_capability_list().granted) granted.insert(key);

  std::set<std::string> missing, extra;
  for (auto const& key : granted)
    if (!documented.contains(key)) missing.insert(key);
  for (auto const& key : documented)
    if (!granted.contains(key)) extra.insert(key);
  EXPECT_TRUE(missing.empty()) << "granted, not documented: " << testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "documented, not granted: " << testing::PrintToString(extra);
}

}  // namespace
}  // namespace mb::context
