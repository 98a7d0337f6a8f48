/*
 * Covers the rules that decide which window and page may call the host, and the options and boot
 * script an app window starts with. The refusal functions take a window label and a page address
 * that may itself be an error, and return no value when the call is allowed or the refusal text
 * otherwise. Nothing here opens a window: options and scripts are compared as plain values.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "desktop/app_windows.h"
#include "desktop/page_commands.h"

namespace mb {
namespace {

constexpr char kMain[] = "pinewell://localhost/index.html";

Result<std::string> url(std::string text) { return text; }
// Stands for a webview that cannot tell its address; the rules hand this text on as the refusal.
Result<std::string> no_url() { return unexpected(Error{"the webview has no page address"}); }

TEST(PageCommandRules, InvokeChecksWindowChannelThenOrigin) {
  struct Case {
    char const* label;
    char const* channel;
    Result<std::string> page;
    std::optional<std::string> refusal;
  };
  // Label and channel must fit together: main with pinewell:invoke, a pet- label with
  // pinewell:pet. The prefix is case-sensitive and may stand alone. The last case has both a wrong
  // channel and no address, and its answer shows that the window check comes first.
  Case const cases[] = {
      {"main", "pinewell:invoke", url(kMain), std::nullopt},
      {"pet-1", "pinewell:pet", url("pinewell://localhost/src/pet.html"), std::nullopt},
      {"pet-", "pinewell:pet", url(kMain), std::nullopt},
      {"main", "pinewell:pet", url(kMain), "Untrusted app window."},
      {"pet-1", "pinewell:invoke", url(kMain), "Untrusted app window."},
      {"Pet-1", "pinewell:pet", url(kMain), "Untrusted app window."},
      {"startup", "pinewell:invoke", url(kMain), "Untrusted app window."},
      {"main", "pinewell:invoke", url("https://example.com/"), "Untrusted app origin."},
      {"pet-1", "pinewell:pet", url("http://pinewell.localhost/src/pet.html"), "Untrusted app origin."},
      {"main", "pinewell:invoke", no_url(), "the webview has no page address"},
      {"main", "pinewell:other", no_url(), "Untrusted app window."},
  };
  for (auto const& c : cases) EXPECT_EQ(invoke_refusal(c.label, c.channel, c.page), c.refusal) << c.label << c.channel;
}

TEST(PageCommandRules, RestartIsForTheMainWindowsOwnPage) {
  EXPECT_EQ(restart_refusal("main", url(kMain)), std::nullopt);
  // The page is the right one here, so the label alone causes the refusal.
  EXPECT_EQ(restart_refusal("pet-1", url(kMain)), "Untrusted app window.");
  EXPECT_EQ(restart_refusal("main", url("https://example.com/")), "Untrusted app origin.");
}

TEST(PageCommandRules, ClipboardWindowsAndOrigins) {
  struct Case {
    char const* label;
    Result<std::string> page;
    std::optional<std::string> refusal;
  };
  Case const cases[] = {
      {"main", url(kMain), std::nullopt},
      {"pet-", url(kMain), std::nullopt},
      {"startup", url("app://localhost/index.html"), std::nullopt},
      {"settings", url(kMain), "Clipboard text is available only in the application window."},
      {"main", url("https://example.com/"), "Untrusted clipboard origin."},
      {"pet-2", url("about:blank"), "Untrusted clipboard origin."},
      {"startup", no_url(), "the webview has no page address"},
  };
  for (auto const& c : cases) EXPECT_EQ(clipboard_refusal(c.label, c.page), c.refusal) << c.label;
}

TEST(AppWindowOptions, MainAndPetAttributes) {
  // The width of 800 is below the minimum of 920 on purpose: the options carry both figures as
  // given, without raising the width.
  json::Value const args = std::move(*json::parse(R"({"width":800,"height":600.5,"x":10,"y":-20})"));
  auto main = app_window_options("main", args, "script", std::nullopt);
  EXPECT_EQ(main.url, "pinewell://localhost/index.html");
  EXPECT_EQ(main.title, "Marrowbay");
  EXPECT_EQ(main.width, 800);
  EXPECT_EQ(main.height, 600.5);
  EXPECT_EQ(main.min_width, 920);
  EXPECT_EQ(main.min_height, 680);
  EXPECT_EQ(main.x, 10);
  EXPECT_EQ(main.y, -20);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.prefer_dark && main.resizable && main.decorations && main.focused && main.focusable);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar || main.background);
  EXPECT_EQ(main.init_scripts, std::vector<std::string>{"script"});
  // Checked before the calls below, since calling an empty std::function throws.
  ASSERT_TRUE(main.navigation_filter);
  EXPECT_TRUE(main.navigation_filter("pinewell://localhost/other.html"));
  EXPECT_FALSE(main.navigation_filter("https://example.com/"));

  // Null arguments leave the size at its defaults, and the position and minimum width unset.
  auto pet = app_window_options("pet-", json::Value(), "s", std::nullopt);
  EXPECT_EQ(pet.url, "pinewell://localhost/src/pet.html");
  EXPECT_EQ(pet.width, 1440);
  EXPECT_EQ(pet.height, 940);
  EXPECT_FALSE(pet.min_width || pet.x || pet.y);
  EXPECT_FALSE(pet.resizable || pet.decorations || pet.focused || pet.focusable || pet.visible);
  EXPECT_TRUE(pet.transparent && pet.always_on_top && pet.skip_taskbar && pet.prefer_dark);
  ASSERT_TRUE(pet.background);
  // Alpha 0 makes the background fully clear, which the transparent window needs.
  EXPECT_EQ(pet.background->a, 0);

  // The capital letters miss the pet- prefix, so this label gets the main page and minimum size.
  // An x without a y is dropped: a position needs both.
  auto other = app_window_options("PET-1", std::move(*json::parse(R"({"x":5})")), "s", std::nullopt);
  EXPECT_EQ(other.url, "pinewell://localhost/index.html");
  EXPECT_EQ(other.min_width, 920);
  EXPECT_FALSE(other.x || other.y);

  // Given a root path, the window is incognito and its data goes under webview in a folder named
  // after its label.
  auto isolated = app_window_options("pet-a", json::Value(), "s", std::filesystem::path("/p"));
  EXPECT_TRUE(isolated.incognito);
  EXPECT_EQ(isolated.data_directory, std::filesystem::path("/p/webview/pet-a"));
}

TEST(AppWindowBootScript, NamesPlatformWindowAndAppearance) {
  json::Value const appearance = json::Object{{"palette", "fjord"}, {"uiScale", 90}};
  // The quote in the label must come out escaped, or it would end the script's string early and
  // the rest would be read as code.
  EXPECT_EQ(window_boot_script("pet-\"x", appearance),
            R"(window.__PINEWELL_PLATFORM__="linux";window.__PINEWELL_WINDOW__="pet-\"x";)"
            R"(window.__PINEWELL_BOOT_APPEARANCE__={"palette":"fjord","uiScale":90};)");
}

}  // namespace
}  // namespace mb
