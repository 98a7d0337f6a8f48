// Resize kernel throughput in source megapixels per second.
#include <benchmark/benchmark.h>

#include <random>

#include "images/resample.h"

namespace {

using mb::images::ResizeQuality;

void resize(benchmark::State& state, ResizeQuality quality, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
            std::uint32_t dh) {
  mb::images::PixelBuffer px(std::size_t{sw} * sh * 4);
  std::mt19937 rng(1);
  for (auto& b : px) b = std::uint8_t(rng());
  mb::images::ImageView const view = mb::images::contiguous_view(std::move(px), sw, sh);
  for (auto _ : state) benchmark::DoNotOptimize(mb::images::resize_view(view, dw, dh, quality));
  state.counters["src_MP/s"] =
      benchmark::Counter(double(sw) * sh / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void shrink_good(benchmark::State& s) { resize(s, ResizeQuality::good, 4896, 3264, 850, 567); }
void shrink_better(benchmark::State& s) { resize(s, ResizeQuality::better, 4896, 3264, 850, 567); }
void shrink_best(benchmark::State& s) { resize(s, ResizeQuality::best, 4896, 3264, 850, 567); }
void enlarge_best(benchmark::State& s) { resize(s, ResizeQuality::best, 850, 567, 1700, 1134); }

}  // namespace

BENCHMARK(shrink_good)->Unit(benchmark::kMillisecond);
BENCHMARK(shrink_better)->Unit(benchmark::kMillisecond);
BENCHMARK(shrink_best)->Unit(benchmark::kMillisecond);
BENCHMARK(enlarge_best)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
