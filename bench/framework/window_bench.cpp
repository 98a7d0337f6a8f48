// Main-thread time of making one window that prefers the dark theme while
// another one already did (the application's main and pet windows all do),
// and of letting it go; under an X display. The loop is not run: what is
// measured is the creation call itself, which the main thread waits for.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "context/app_context.h"
#include "framework/app.h"

namespace fw = mb::fw;

namespace {

fw::WindowOptions dark_window(std::string label) {
  fw::WindowOptions o;
  o.label = std::move(label);
  o.url = "app://localhost/index.html";
  o.visible = false;
  o.prefer_dark = true;
  return o;
}

void settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::optional<fw::App>& application() {
  static std::optional<fw::App> app = [] {
    std::optional<fw::App> made;
    if (auto built = fw::Builder().build(mb::context::build_app_context(mb::context::embedded_startup_assets())))
      made.emplace(std::move(*built));
    if (made) (void)made->handle().create_window(dark_window("first"));
    return made;
  }();
  return app;
}

void BM_CreateDarkWindow(benchmark::State& state) {
  char const* display = std::getenv("DISPLAY");
  if (!display || !*display) return state.SkipWithError("needs an X display");
  auto& app = application();
  if (!app) return state.SkipWithError("the application could not be built");
  fw::AppHandle const& handle = app->handle();
  for (auto _ : state) {
    auto window = handle.create_window(dark_window("measured"));
    state.PauseTiming();
    if (!window) return state.SkipWithError(window.error().text().c_str());
    (void)window->destroy();
    settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateDarkWindow)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5);

}  // namespace
