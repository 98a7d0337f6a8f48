/*
 * Checks how a request path is turned into a file below the frontend root, with its body and
 * content type, or into a 404 whose body gives the reason. The fixture builds a real tree with
 * links, a pipe and a neighbouring directory, because the outcomes depend on what the file system
 * reports. Most tests call the path function directly. The later ones cover cutting the path out
 * of a URI and taking the root from the bridge at the time of the request.
 */
#include "desktop/frontend_scheme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/canonical_path.h"
#include "core/os_error.h"
#include "agent/bridge.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

class FrontendScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's tree; the
    // removal below clears what an earlier process with the same id may have left.
    base_ = fs::temp_directory_path() / ("mb-frontend-" + std::to_string(getpid()));
    fs::remove_all(base_);
    root_ = base_ / "frontend";
    fs::create_directories(root_ / "src");
    write("index.html", "<p>index</p>");
    write("src/pet.html", "<p>pet</p>");
    for (char const* name : {"app.JS", "README", ".js", "x.tar.json", "notes.txt", "100%.js", "a.css", "b.mjs",
                             "c.svg", "d.png", "e.webp", "f.woff2", "trail."}) {
      // Each file holds its own name, so a body shows exactly which file was served.
      write(name, name);
    }
    std::ofstream(base_ / "outside.txt") << "secret";
    // The name begins with "frontend", so a check that merely compared path text by prefix would
    // take it for part of the root.
    fs::create_directories(base_ / "frontend2");
    std::ofstream(base_ / "frontend2" / "x.js") << "sibling";
    // This link stays inside the root and is served; the next two lead out of it and are refused.
    fs::create_symlink("notes.txt", root_ / "alias.js");
    fs::create_symlink("../outside.txt", root_ / "out.js");
    fs::create_symlink("../frontend2/x.js", root_ / "sib.js");
    // Opening a pipe for reading normally waits for a writer, so a server that opened it plainly
    // would hang here.
    ASSERT_EQ(mkfifo((root_ / "pipe.js").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(base_); }
  void write(std::string const& name, std::string const& text) { std::ofstream(root_ / name) << text; }

  fs::path base_, root_;
};

// Escapes are decoded once a "%" has two hex digits: %69 is "i", but in "100%.js" the "%" is
// followed by ".j" and stays as it is. Extensions are case-sensitive, the last one counts, and
// ".js" or "trail." has none.
TEST_F(FrontendScheme, ServesFilesInsideTheRootWithTheirType) {
  struct Case {
    std::string_view path, body, type;
  };
  constexpr Case kCases[] = {
      {"/index.html", "<p>index</p>", "text/html"},
      {"/src/./pet.html", "<p>pet</p>", "text/html"},
      {"//src//pet.html", "<p>pet</p>", "text/html"},
      {"/%69ndex.html", "<p>index</p>", "text/html"},
      {"/100%.js", "100%.js", "text/javascript"},
      {"/app.JS", "app.JS", "application/octet-stream"},
      {"/README", "README", "application/octet-stream"},
      {"/.js", ".js", "application/octet-stream"},
      {"/trail.", "trail.", "application/octet-stream"},
      {"/x.tar.json", "x.tar.json", "application/json"},
      {"/a.css", "a.css", "text/css"},
      {"/b.mjs", "b.mjs", "text/javascript"},
      {"/c.svg", "c.svg", "image/svg+xml"},
      {"/d.png", "d.png", "image/png"},
      {"/e.webp", "e.webp", "image/webp"},
      {"/f.woff2", "f.woff2", "font/woff2"},
      {"/alias.js", "notes.txt", "application/octet-stream"},  // typed by the link's target
  };
  for (auto const& c : kCases) {
    FrontendResponse const r = serve_frontend_path(root_, c.path);
    // On failure the body is printed because it carries the reason for the refusal.
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
  }
}

// A ".." is refused even where the path would end inside the root. A "." is refused as the first
// component, though "/src/./pet.html" is served. In "/ok%e2%28" the bytes before the bad one are
// "/", "o" and "k", hence index 3; "%e2%82" is two bytes of a three-byte character, hence
// incomplete.
TEST_F(FrontendScheme, RefusesWithA404Text) {
  std::string const missing = OsError{ENOENT}.text();
  struct Case {
    std::string_view path, body;
  };
  Case const cases[] = {
      {"/a/../index.html", "Invalid path"},
      {"/../x", "Invalid path"},
      {"/%2e%2e/x", "Invalid path"},
      {"/./index.html", "Invalid path"},
      {"/.", "Invalid path"},
      {"/src/..", "Invalid path"},
      {"/out.js", "Invalid path"},
      {"/sib.js", "Invalid path"},  // /a/frontend2 is not within /a/frontend
      // The index counts from the start of the decoded path, its "/" included.
      {"/%ff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"/%e2%82", "incomplete utf-8 byte sequence from index 1"},
      {"/ok%e2%28", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"/src/pet.html/", "Not a directory (os error 20)"},
      {"/a%00b", "file name contained an unexpected NUL byte"},
      {"/missing.js", missing},
      {"/", "Is a directory (os error 21)"},
      {"/src", "Is a directory (os error 21)"},
      {"/pipe.js", "Invalid path"},  // not a regular file; never blocks
  };
  for (auto const& c : cases) {
    FrontendResponse const r = serve_frontend_path(root_, c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_TRUE(r.content_type.empty()) << c.path;
  }
}

// Even "/" reports a missing file here, while with an existing root it reports a directory.
TEST_F(FrontendScheme, EmptyOrMissingRootAnswersMissingFile) {
  std::string const missing = "No such file or directory (os error 2)";
  for (std::string_view path : {"/", "/index.html", "/src/pet.html"}) {
    EXPECT_EQ(serve_frontend_path(fs::path(), path).body, missing) << path;
    EXPECT_EQ(serve_frontend_path(base_ / "nope", path).body, missing) << path;
  }
}

// Escapes stay untouched at this stage, so "%2F" is not yet a separator; a URI without a path
// gives "/".
TEST_F(FrontendScheme, UriPathIgnoresHostQueryAndFragment) {
  struct Case {
    std::string_view uri, path;
  };
  constexpr Case kCases[] = {
      {"pinewell://localhost/index.html?x=1", "/index.html"},
      {"pinewell://other/index.html#frag", "/index.html"},
      {"pinewell://localhost", "/"},
      {"pinewell://localhost?q", "/"},
      {"pinewell://localhost/a%2Fb", "/a%2Fb"},
  };
  for (auto const& c : kCases) EXPECT_EQ(frontend_uri_path(c.uri), c.path) << c.uri;
}

TEST_F(FrontendScheme, ReadsTheBridgeRootAtEveryRequest) {
  Bridge bridge;
  EXPECT_EQ(serve_frontend_uri(bridge, "pinewell://localhost/index.html").status, 404);
  bridge.set_frontend_root(root_);
  EXPECT_EQ(serve_frontend_uri(bridge, "pinewell://localhost/index.html").body, "<p>index</p>");
  // x.js exists only under the new root, so a root remembered from the request before would fail.
  bridge.set_frontend_root(base_ / "frontend2");
  EXPECT_EQ(serve_frontend_uri(bridge, "pinewell://localhost/x.js").body, "sibling");
}

TEST(OsErrorText, OsNumberOrFixedText) {
  EXPECT_EQ(OsError{ENOENT}.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{EACCES}.text(), "Permission denied (os error 13)");
  // Only the message is set, and it is used without an "(os error n)" ending.
  EXPECT_EQ(OsError{.message = std::string(kNulInPathText)}.text(), "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace mb
