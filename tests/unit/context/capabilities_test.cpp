/*
 * Checks which window, showing which page, may call which command. A call is described by its
 * window label, its address and whether that page counts as local, and is then tested against the
 * granted list. Separate tests pin the two matching rules underneath, label globs and URL
 * patterns, so a failure in the larger tables can be traced to its part. One test goes through the
 * whole list, and another names single commands with their expected answer.
 */
#include "context/capabilities.h"

#include <gtest/gtest.h>

namespace mb::context {
namespace {

constexpr std::string_view kOrigin = "app://localhost/";
// A page under one of these schemes counts as local whatever its host is.
constexpr std::string_view kSchemes[] = {"pinewell", "pinewell-image"};

// Runs each granted key against each site, so a new grant that reaches a further window or page
// fails here without a new row.
TEST(Capabilities, GrantedCommandsReachMainAndPetPagesAndStartupOnlyListens) {
  CapabilityList const list = build_capability_list();
  EXPECT_TRUE(list.denied.empty());
  // With an empty list the loop below would pass without having checked anything.
  ASSERT_FALSE(list.granted.empty());
  struct Site {
    std::string_view window, url;
  };
  constexpr Site kApp[] = {{"main", "pinewell://localhost/index.html"}, {"pet-1", "pinewell://localhost/src/pet.html"}};
  constexpr Site kStartup{"startup", "app://localhost/index.html"};
  // Each site breaks one condition: the first has a local page but an unlisted label, the other
  // two a listed label but a foreign page.
  constexpr Site kOthers[] = {{"settings", "pinewell://localhost/index.html"},
                              {"main", "https://example.com/"},
                              {"pet-1", "file:///tmp/x.html"}};
  // The one label fills both leading fields of the call site, and locality is worked out from the
  // address as in the table test below.
  auto allowed = [&](std::string_view key, Site site) {
    CallSite const call{site.window, site.window, site.url, is_local_page(site.url, kOrigin, kSchemes)};
    return check_command(list, key, call).has_value();
  };
  for (auto const& [key, unused] : list.granted) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    for (auto site : kApp) EXPECT_TRUE(allowed(key, site)) << key << " from " << site.window;
    bool const listens = key == "plugin:event|listen" || key == "plugin:event|unlisten";
    EXPECT_EQ(allowed(key, kStartup), listens) << key;
    for (auto site : kOthers) EXPECT_FALSE(allowed(key, site)) << key << " from " << site.window << " at " << site.url;
    // The "|" ends the plugin name, so only these exact plugins are meant and not longer names
    // that begin alike.
    for (std::string_view plugin : {"dialog", "clipboard", "opener"})
      EXPECT_FALSE(key.starts_with("plugin:" + std::string(plugin) + "|")) << key;
  }
}

// A "*" stands for any run of characters, also none and also "/". The pieces around it may not
// overlap: "ab*ba" needs at least four characters, so "aba" does not match. In "acb" nothing is
// left for the final "c".
TEST(Capabilities, GlobMatchesWholeLabelCaseSensitively) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  constexpr Case kCases[] = {
      {"main", "main", true},      {"main", "Main", false},       {"main", "main2", false},
      {"pet-*", "pet-", true},     {"pet-*", "pet-a/b", true},    {"pet-*", "pet-42", true},
      {"pet-*", "Pet-1", false},   {"pet-*", "pet", false},       {"pet-*", "xpet-1", false},
      {"a*b*c", "abc", true},      {"a*b*c", "aXbYc", true},      {"a*b*c", "acb", false},
      {"*", "", true},             {"ab*ba", "aba", false},       {"", "", true},
  };
  for (auto const& c : kCases) {
    EXPECT_EQ(GlobPattern(c.pattern).matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

TEST(Capabilities, UrlPatternFixesSchemeHostAndPort) {
  auto const pattern = UrlPattern::compile("pinewell://localhost/*");
  ASSERT_TRUE(pattern);
  struct Case {
    std::string_view url;
    bool match;
  };
  constexpr Case kCases[] = {
      {"pinewell://localhost/index.html", true},
      {"pinewell://localhost/", true},
      {"pinewell://localhost/a/b?c=d#e", true},
      {"PINEWELL://LOCALHOST/x", true},
      {"pinewell://localhost", false},
      {"pinewell://localhost:8080/x", false},
      {"pinewell://user@localhost/x", false},
      {"pinewell://localhost.evil/x", false},
      {"http://pinewell.localhost/x", false},
      {"https://localhost/x", false},
      {"not a url", false},
  };
  for (auto const& c : kCases) EXPECT_EQ(pattern->matches(c.url), c.match) << c.url;
  EXPECT_FALSE(UrlPattern::compile("pinewell://localhost/index.html"));
  EXPECT_FALSE(UrlPattern::compile("localhost/*"));
}

TEST(Capabilities, LocalPagesAreTheAppOriginAndRegisteredSchemes) {
  struct Case {
    std::string_view url;
    bool local;
  };
  constexpr Case kCases[] = {
      {"app://localhost/index.html", true}, {"pinewell://localhost/index.html", true},
      {"pinewell-image://x/y", true},       {"app://localhost.evil/", false},
      {"https://example.com/", false},      {"about:blank", false},
  };
  for (auto const& c : kCases) EXPECT_EQ(is_local_page(c.url, kOrigin, kSchemes), c.local) << c.url;
}

// Grants are per command: reading the title is allowed while setting it is not. Commands without
// the "plugin:" prefix do not depend on the label, so "desktop_invoke" works from the window
// "anything", yet it is refused to main on a foreign page. The label "pet-" is enough for "pet-*".
TEST(Capabilities, CallsAreGrantedOrRefusedByWindowAndPage) {
  CapabilityList const list = build_capability_list();
  struct Case {
    std::string_view key, window, url;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"plugin:window|title", "main", "pinewell://localhost/index.html", true},
      {"plugin:window|title", "startup", "app://localhost/index.html", false},
      {"plugin:window|start_dragging", "pet-7", "pinewell://localhost/src/pet.html", true},
      {"plugin:window|start_dragging", "pet-", "app://localhost/index.html", true},
      {"plugin:event|listen", "startup", "app://localhost/index.html", true},
      {"plugin:event|unlisten", "startup", "app://localhost/index.html", true},
      {"plugin:event|listen", "startup", "https://example.com/", false},
      {"plugin:event|emit", "startup", "app://localhost/index.html", false},
      {"plugin:event|listen", "Main", "pinewell://localhost/index.html", false},
      {"plugin:event|listen", "mainx", "pinewell://localhost/index.html", false},
      {"plugin:event|listen", "startup2", "app://localhost/index.html", false},
      {"plugin:event|listen", "main", "https://example.com/", false},
      {"plugin:window|set_title", "main", "pinewell://localhost/index.html", false},
      {"plugin:window|close", "main", "pinewell://localhost/index.html", false},
      {"plugin:clipboard|write_text", "main", "pinewell://localhost/index.html", false},
      {"plugin:dialog|open", "main", "pinewell://localhost/index.html", false},
      {"plugin:opener|open_url", "pet-1", "pinewell://localhost/index.html", false},
      {"desktop_invoke", "anything", "pinewell://localhost/index.html", true},
      {"text_clipboard", "startup", "app://localhost/index.html", true},
      {"desktop_invoke", "main", "https://example.com/", false},
      {"desktop_restart_service", "main", "pinewell://other/x", true},  // local by its scheme
  };
  for (auto const& c : kCases) {
    CallSite const call{c.window, c.window, c.url, is_local_page(c.url, kOrigin, kSchemes)};
    auto const result = check_command(list, c.key, call);
    EXPECT_EQ(result.has_value(), c.allowed) << c.key << " from " << c.window << " at " << c.url;
    if (!result) {
      // The message names only the command, so a caller does not learn from it whether the window
      // or the page was the cause.
      EXPECT_EQ(result.error().message, "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(Capabilities, RemoteEntryServesTrustedAddressWhenItCountsAsRemote) {
  CapabilityList const list = build_capability_list();
  // Without the pinewell scheme among the local ones, its pages meet the remote entry.
  CallSite const remote{"main", "main", "pinewell://localhost/index.html", false};
  // The false in the call site skips the local grants, so a match can only come through a URL
  // pattern.
  auto const allowed = check_command(list, "plugin:window|title", remote);
  ASSERT_TRUE(allowed);
  // Must hold before the first element is read below.
  ASSERT_EQ(allowed->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UrlPattern>((*allowed)[0]->context));
  // Same scheme but another host: for a remote page the pattern also fixes the host, unlike the
  // test for local pages.
  EXPECT_FALSE(check_command(list, "plugin:window|title", {"main", "main", "pinewell://evil/x", false}));
}

}  // namespace
}  // namespace mb::context
