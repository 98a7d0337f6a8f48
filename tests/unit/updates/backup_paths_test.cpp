// The path rules shared by backup, verification and restore.
#include <gtest/gtest.h>

#include "updates/backup/profile_backup.h"

namespace mb::updates {
namespace {

TEST(PortableRelativePath, AcceptsOnlyLowerCasePortableNames) {
  struct Case {
    std::string_view text;
    bool portable;
  };
  constexpr Case kCases[] = {
      {"vault/notes/a.json", true}, {"custom-pets/x_1.png", true}, {"vault/con1.txt", true},
      {"vault/console.txt", true},  {"vault/Notes/a.json", false}, {"vault/a b.json", false},
      {"vault/com1.txt", false},    {"vault/lpt9", false},         {"vault/nul.tar.gz", false},
      {"vault/a.", false},          {"vault//a", false},           {"", false},
      {"vault/../a", false},        {"vault/./a", false},          {"/vault/a", false},
      {"vault/a/", false},          {"vault/é", false},
  };
  for (auto const& c : kCases) EXPECT_EQ(is_portable_relative_path(c.text), c.portable) << c.text;
}

// The result is cleaned of doubled slashes and "." components, so /data//vault/./a becomes
// vault/a. A ".." is refused even where the path would stay below the root, as in
// /data/vault/../x.
TEST(BackupRelativePath, JoinsComponentsBelowTheRoot) {
  struct Case {
    std::string_view root;
    std::string_view path;
    std::string_view result;  // or the error message
    bool ok;
  };
  // /database/x starts with the text /data but lies outside it, so the root has to match whole
  // components.
  constexpr Case kCases[] = {
      {"/data", "/data", "", true},
      {"/data", "/data/vault/notes/a.json", "vault/notes/a.json", true},
      {"/data/", "/data//vault/./a", "vault/a", true},
      {"/data", "/database/x", "backup path escaped root", false},
      {"/data", "/other", "backup path escaped root", false},
      {"/data", "/data/vault/../x", "unsafe profile path", false},
      {"/data", "/data/vault/a\\b", "unsafe profile path", false},
      {"/data", "/data/vault/\xff", "unsafe profile path", false},
  };
  for (auto const& c : kCases) {
    auto rel = backup_relative_path(c.root, c.path);
    if (c.ok) {
      ASSERT_TRUE(rel) << c.path;
      EXPECT_EQ(*rel, c.result);
    } else {
      ASSERT_FALSE(rel) << c.path;
      EXPECT_EQ(rel.error().text(), "invalid update metadata: " + std::string(c.result));
      // Both errors share the message prefix; the kind is what tells a bad name from a path
      // outside the root.
      bool const unsafe = c.result == "unsafe profile path";
      EXPECT_EQ(rel.error().kind(),
                unsafe ? UpdateError::Kind::UnsafeProfilePath : UpdateError::Kind::InvalidMetadata) << c.path;
    }
  }
}

}  // namespace
}  // namespace mb::updates
