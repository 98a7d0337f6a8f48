#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "context/app_context.h"
#include "framework/app.h"

namespace mb::fw {
namespace {

bool queued_ran = false;

// Builds an application, queues ordinary work on the loop as the toolkit does
// while a web context is made, and runs: the setup step ends the process with
// 0 when it went first, 1 when the queued work had already run.
[[noreturn]] void setup_order_child() {
  Builder builder;
  builder.setup([](AppHandle const&) -> Result<void> { exit_process(queued_ran ? 1 : 0); });
  auto app = builder.build(context::build_app_context(context::embedded_startup_assets()));
  if (!app) exit_process(2);
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
        queued_ran = true;
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  std::move(*app).run([](AppHandle const&, RunEvent&) {});
}

// The startup window waits on the setup step: work queued while the
// application was built must not hold it back.
TEST(AppRun, SetupStepRunsBeforeWorkQueuedWhileBuilding) {
  char const* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display";
  // A child of its own: the loop ends the process, and GTK starts only there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(setup_order_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb::fw
