// Resize kernel throughput in source megapixels per second, beside
// ImageMagick's resize of the same pixels with the matching filter, both on
// one thread (the kernel uses one).
#include <benchmark/benchmark.h>
#include <magick/MagickCore.h>

#include <random>

#include "images/resample.h"

namespace {

using mb::images::ResizeQuality;

// One resize job: our quality level, the ImageMagick filter it is measured against, then source
// and destination width and height in pixels.
struct Case {
  ResizeQuality quality;
  FilterTypes magick_filter;
  std::uint32_t sw, sh, dw, dh;
};

// The shrinking cases divide both sides by 5.76: 4896 becomes 850, and 3264 becomes 566.7, rounded
// to 567. The enlarging case doubles both sides.
constexpr Case kShrinkGood{ResizeQuality::good, TriangleFilter, 4896, 3264, 850, 567};
constexpr Case kShrinkBetter{ResizeQuality::better, CatromFilter, 4896, 3264, 850, 567};
constexpr Case kShrinkBest{ResizeQuality::best, LanczosFilter, 4896, 3264, 850, 567};
constexpr Case kEnlargeBest{ResizeQuality::best, LanczosFilter, 850, 567, 1700, 1134};

mb::images::PixelBuffer random_pixels(Case const& c) {
  // Four bytes per pixel, matching the "RGBA" and CharPixel layout given to ImageMagick. Starting
  // from std::size_t keeps the whole product in that type: 4896 * 3264 * 4 = 63922176 bytes.
  mb::images::PixelBuffer px(std::size_t{c.sw} * c.sh * 4);
  // The fixed seed gives both sides identical pixels for the same case, on every run.
  std::mt19937 rng(1);
  for (auto& b : px) b = std::uint8_t(rng());
  return px;
}

void count_source_pixels(benchmark::State& state, Case const& c) {
  // The value is megapixels for one iteration; the flag multiplies it by the iteration count and
  // divides by time. Shrinking counts 15.98 per iteration, enlarging only 0.48, although it writes
  // four times as many pixels.
  state.counters["src_MP/s"] =
      benchmark::Counter(double(c.sw) * c.sh / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void ours(benchmark::State& state, Case const& c) {
  mb::images::ImageView const view = mb::images::contiguous_view(random_pixels(c), c.sw, c.sh);
  for (auto _ : state) benchmark::DoNotOptimize(mb::images::resize_view(view, c.dw, c.dh, c.quality));
  count_source_pixels(state, c);
}

void imagemagick(benchmark::State& state, Case const& c) {
  mb::images::PixelBuffer const px = random_pixels(c);
  ExceptionInfo* exception = AcquireExceptionInfo();
  // Importing the pixels happens before the loop, so only resizing and releasing the result are
  // timed.
  Image* source = ConstituteImage(c.sw, c.sh, "RGBA", CharPixel, px.data(), exception);
  if (!source) {
    state.SkipWithError("ImageMagick could not take the pixels");
  } else {
    for (auto _ : state) {
      Image* resized = ResizeImage(source, c.dw, c.dh, c.magick_filter, source->blur, exception);
      if (!resized) {
        state.SkipWithError("ImageMagick could not resize");
        // SkipWithError does not leave the loop itself; without the break, DestroyImage would
        // receive the null result.
        break;
      }
      DestroyImage(resized);
    }
    DestroyImage(source);
  }
  DestroyExceptionInfo(exception);
  count_source_pixels(state, c);
}

}  // namespace

BENCHMARK_CAPTURE(ours, shrink_good, kShrinkGood)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(imagemagick, shrink_good, kShrinkGood)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, shrink_better, kShrinkBetter)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(imagemagick, shrink_better, kShrinkBetter)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, shrink_best, kShrinkBest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(imagemagick, shrink_best, kShrinkBest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, enlarge_best, kEnlargeBest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(imagemagick, enlarge_best, kEnlargeBest)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // ImageMagick must be set up before any other call into it, and the thread limit must be in
  // place before the first resize, so main is written out here. MagickFalse leaves its signal
  // handlers uninstalled.
  MagickCoreGenesis(*argv, MagickFalse);
  SetMagickResourceLimit(ThreadResource, 1);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it recognises from argv, so whatever remains is reported and ends
  // the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  MagickCoreTerminus();
  return 0;
}
