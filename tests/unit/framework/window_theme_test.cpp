// GTK reads its whole theme again each time the dark preference is set on
// the global settings, even to the value it already has.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "context/app_context.h"
#include "framework/app.h"

namespace mb::fw {
namespace {

int preference_sets = 0;

WindowOptions dark_window(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.url = "app://localhost/index.html";
  o.visible = false;
  o.prefer_dark = true;
  return o;
}

// Makes a dark-preferring window, then three more, counting how often the
// preference is set (each set is a full theme read); ends the process with
// that count, or 100 and more when a window cannot be made.
[[noreturn]] void windows_after_the_first_child() {
  Builder builder;
  builder.setup([](AppHandle const& app) -> Result<void> {
    if (!app.create_window(dark_window("first"))) exit_process(100);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { ++preference_sets; }), nullptr);
    for (char const* label : {"second", "third", "fourth"}) {
      if (!app.create_window(dark_window(label))) exit_process(101);
    }
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    exit_process(dark ? preference_sets : 102);
  });
  auto app = builder.build(context::build_app_context(context::embedded_startup_assets()));
  if (!app) exit_process(103);
  std::move(*app).run([](AppHandle const&, RunEvent&) {});
}

TEST(WindowTheme, LaterWindowsLeaveTheDarkPreferenceAsItIs) {
  char const* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(windows_after_the_first_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb::fw
