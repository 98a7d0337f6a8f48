#include "images/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <random>

#include "images/image_operations.h"

namespace mb::images {
namespace {

ImageView grey_row(std::vector<std::uint8_t> const& values) {
  PixelBuffer px;
  for (auto v : values) px.insert(px.end(), {v, v, v, 255});
  return contiguous_view(std::move(px), std::uint32_t(values.size()), 1);
}

std::vector<std::uint8_t> reds(ImageView const& view) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < view.pixels.size(); i += 4) out.push_back(view.pixels[i]);
  return out;
}

struct ExactCase {
  char const* name;
  ResizeQuality quality;
  std::vector<std::uint8_t> source;
  std::vector<std::uint8_t> expected;
};

ImageView grey_column(std::vector<std::uint8_t> const& values) {
  PixelBuffer px;
  for (auto v : values) px.insert(px.end(), {v, v, v, 255});
  return contiguous_view(std::move(px), 1, std::uint32_t(values.size()));
}

// Worked out by hand from the filter formulas (see the comments). Each runs
// as a row (the horizontal pass) and as a column (the vertical pass: rows
// added into open target rows when the height shrinks, a queue of source
// rows when it grows).
TEST(Resize, SmallCasesMatchHandComputedPixels) {
  ExactCase const cases[] = {
      // Triangle at scale 2: weights 3/7, 3/7, 1/7 and 1/7, 3/7, 3/7.
      {"triangle shrink", ResizeQuality::good, {0, 70, 140, 210}, {50, 160}},
      // Catmull-Rom at scale 1: taps at t = 0.25/1.25, 0.75/0.25, ... normalised.
      {"catmull-rom enlarge", ResizeQuality::better, {100, 200}, {91, 121, 179, 209}},
      // Lanczos-3 at scale 3: weights L(1/3), 1, L(1/3) with L(1/3) = 0.8103.
      {"lanczos shrink", ResizeQuality::best, {0, 0, 255}, {79}},
      // Triangle at scale 2.5, support 2.5: centres 1.25, 3.75, 6.25, 8.75
      // take 4, 5, 5 and 4 taps, weights 1 - |j + 0.5 - centre| / 2.5:
      // (0.7 0.9 0.5 0.1) / 2.2 from 0, (0.1 0.5 0.9 0.7 0.3) / 2.5 from 1,
      // (0.3 0.7 0.9 0.5 0.1) / 2.5 from 4, (0.1 0.5 0.9 0.7) / 2.2 from 6.
      // On 0, 255, 0, 255, ...: 255 / 2.2 = 115.9, 331.5 / 2.5 = 132.6,
      // 306 / 2.5 = 122.4, 306 / 2.2 = 139.1.
      {"triangle shrink, tap counts differ", ResizeQuality::good, {0, 255, 0, 255, 0, 255, 0, 255, 0, 255},
       {116, 133, 122, 139}},
  };
  for (auto const& c : cases) {
    auto const n = std::uint32_t(c.expected.size());
    ImageView const row = resize_view(grey_row(c.source), n, 1, c.quality);
    ImageView const column = resize_view(grey_column(c.source), 1, n, c.quality);
    EXPECT_EQ(reds(row), c.expected) << c.name;
    EXPECT_EQ(reds(column), c.expected) << c.name << " (column)";
    for (std::size_t i = 3; i < row.pixels.size(); i += 4) EXPECT_EQ(row.pixels[i], 255) << c.name;
  }
}

TEST(Resize, TwoByTwoToOnePixelAveragesThePremultipliedPixels) {
  // Triangle at scale 2: both taps 0.75, so each pass takes half of each.
  // Premultiplied red: 255, 0 (transparent blue), 100 * 51 / 255 = 20, 50;
  // rows 127.5 and 35, then 81.25; alpha 127.5 and 153, then 140.25 -> 140;
  // red 81.25 * 255 / 140.25 = 147.7 -> 148. The blue stays out.
  ImageView const source = contiguous_view(PixelBuffer{255, 0, 0, 255, 0, 0, 255, 0,  //
                                                       100, 0, 0, 51, 50, 0, 0, 255},
                                           2, 2);
  EXPECT_EQ(resize_view(source, 1, 1, ResizeQuality::good).pixels, (PixelBuffer{148, 0, 0, 140}));
}

TEST(Resize, WorksOnPremultipliedPixels) {
  // Opaque red beside transparent blue: the blue must not bleed in.
  ImageView const source = contiguous_view(PixelBuffer{255, 0, 0, 255, 0, 0, 255, 0}, 2, 1);
  ImageView const out = resize_view(source, 1, 1, ResizeQuality::good);
  EXPECT_EQ(out.pixels, (PixelBuffer{255, 0, 0, 128}));  // alpha 127.5 rounds up
}

TEST(Resize, WeightsFollowTheFilterAndSumToOne) {
  WeightTable const t = resample_weights(4, 2, ResizeQuality::good);
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].start, 0u);
  EXPECT_EQ(t.entries[0].count, 3u);
  EXPECT_EQ(t.entries[1].start, 1u);
  EXPECT_EQ(t.entries[1].offset, 3u);
  EXPECT_FLOAT_EQ(t.weights[0], 3.0f / 7.0f);
  EXPECT_FLOAT_EQ(t.weights[2], 1.0f / 7.0f);
  for (auto q : {ResizeQuality::good, ResizeQuality::better, ResizeQuality::best})
    for (auto [src, dst] : {std::pair{7u, 3u}, {3u, 11u}, {1u, 5u}, {100u, 1u}}) {
      WeightTable const w = resample_weights(src, dst, q);
      ASSERT_EQ(w.entries.size(), dst);
      for (auto const& e : w.entries) {
        ASSERT_GE(e.count, 1u);
        ASSERT_LE(e.start + e.count, src);
        double sum = 0;
        for (std::uint32_t k = 0; k < e.count; ++k) sum += w.weights[e.offset + k];
        EXPECT_NEAR(sum, 1.0, 1e-5);
      }
    }
}

ImageView random_image(std::uint32_t w, std::uint32_t h, std::mt19937& rng, int alpha_mode) {
  PixelBuffer px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(rng());
  for (std::size_t i = 3; i < px.size(); i += 4) {
    if (alpha_mode == 0) px[i] = 0;
    if (alpha_mode == 1) px[i] = 255;
  }
  return contiguous_view(std::move(px), w, h);
}

struct Shape {
  std::uint32_t sw, sh, dw, dh;
};
// Shrinks and enlargements of either side; wide shrinks give neighbouring
// target pixels tap counts that differ.
constexpr Shape kShapes[] = {{13, 17, 5, 4}, {5, 4, 13, 17}, {9, 9, 9, 3}, {9, 3, 4, 9},
                             {1, 1, 3, 7},   {30, 2, 7, 2},  {97, 41, 13, 11}, {64, 5, 61, 5}};
constexpr ResizeQuality kQualities[] = {ResizeQuality::good, ResizeQuality::better, ResizeQuality::best};

// The image with the pixel at (x, y) moved to to(x, y) in a width x height image.
template <class To>
ImageView remapped(ImageView const& v, std::uint32_t width, std::uint32_t height, To to) {
  PixelBuffer px(v.pixels.size());
  for (std::uint32_t y = 0; y < v.height; ++y)
    for (std::uint32_t x = 0; x < v.width; ++x) {
      auto const [tx, ty] = to(x, y);
      std::copy_n(&v.pixels[(std::size_t{y} * v.width + x) * 4], 4, &px[(std::size_t{ty} * width + tx) * 4]);
    }
  return contiguous_view(std::move(px), width, height);
}

ImageView transposed(ImageView const& v) {
  return remapped(v, v.height, v.width, [](std::uint32_t x, std::uint32_t y) { return std::pair{y, x}; });
}

ImageView mirrored(ImageView const& v) {
  auto const last = v.width - 1;
  return remapped(v, v.width, v.height, [last](std::uint32_t x, std::uint32_t y) { return std::pair{last - x, y}; });
}

// Apart by at most one level in each byte: the two sides add the same terms
// in another order, and float sums are not associative.
void expect_within_one(PixelBuffer const& a, PixelBuffer const& b, std::string const& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_LE(std::abs(int(a[i]) - int(b[i])), 1) << what << " byte " << i;
}

std::string describe(Shape const& s, ResizeQuality q) {
  return std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
         std::to_string(s.dh) + " quality " + std::to_string(int(q));
}

TEST(Resize, AConstantImageStaysConstantAtTheAskedSize) {
  for (auto q : kQualities)
    for (auto const& s : kShapes)
      for (PixelBuffer const& pixel : {PixelBuffer{200, 100, 50, 255}, PixelBuffer{200, 100, 50, 128}}) {
        PixelBuffer px;
        for (std::uint32_t i = 0; i < s.sw * s.sh; ++i) px.insert(px.end(), pixel.begin(), pixel.end());
        ImageView const out = resize_view(contiguous_view(std::move(px), s.sw, s.sh), s.dw, s.dh, q);
        ASSERT_EQ(out.width, s.dw);
        ASSERT_EQ(out.height, s.dh);
        ASSERT_EQ(out.pixels.size(), std::size_t{s.dw} * s.dh * 4) << describe(s, q);
        for (std::size_t i = 0; i < out.pixels.size(); i += 4)
          ASSERT_EQ(PixelBuffer(out.pixels.begin() + i, out.pixels.begin() + i + 4), pixel) << describe(s, q);
      }
}

// Resizing a mirrored image gives the mirrored result, and resizing the
// transposed image the transposed result: the vertical pass (both of its row
// schedules) must do what the horizontal one does.
TEST(Resize, CommutesWithMirroringAndTransposing) {
  struct Symmetry {
    char const* name;
    ImageView (*apply)(ImageView const&);
    bool swaps_sides;
  };
  constexpr Symmetry kSymmetries[] = {{"mirrored", mirrored, false}, {"transposed", transposed, true}};
  std::mt19937 rng(7);
  for (auto const& m : kSymmetries)
    for (auto q : kQualities)
      for (auto const& s : kShapes) {
        ImageView const source = random_image(s.sw, s.sh, rng, 1);
        auto const [w, h] = m.swaps_sides ? std::pair{s.dh, s.dw} : std::pair{s.dw, s.dh};
        expect_within_one(m.apply(resize_view(source, s.dw, s.dh, q)).pixels,
                          resize_view(m.apply(source), w, h, q).pixels, m.name + (" " + describe(s, q)));
      }
}

TEST(Resize, AnIncreasingRampStaysIncreasing) {
  for (auto q : kQualities)
    for (auto [from, to] : {std::pair{97u, 13u}, {16u, 5u}, {9u, 4u}, {5u, 17u}, {3u, 11u}}) {
      std::vector<std::uint8_t> ramp;
      for (std::uint32_t i = 0; i < from; ++i) ramp.push_back(std::uint8_t(i * 255 / (from - 1)));
      auto const out = reds(resize_view(grey_row(ramp), to, 1, q));
      for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_LE(out[i - 1], out[i]) << from << " -> " << to << " quality " << int(q) << " at " << i;
      // A shrink keeps whole steps between its pixels apart.
      if (to < from) {
        for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]) << from << " -> " << to;
      }
    }
}

TEST(Resize, KeepsFullTransparencyAndFullOpacity) {
  std::mt19937 rng(11);
  for (auto q : {ResizeQuality::good, ResizeQuality::better, ResizeQuality::best}) {
    ImageView const clear = resize_view(random_image(23, 19, rng, 0), 7, 40, q);
    for (auto b : clear.pixels) ASSERT_EQ(b, 0);
    ImageView const opaque = resize_view(random_image(23, 19, rng, 1), 40, 7, q);
    for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) ASSERT_EQ(opaque.pixels[i], 255);
  }
}

TEST(Resize, ResizeToTheSameSizeKeepsPixels) {
  std::mt19937 rng(3);
  ImageView const source = random_image(6, 5, rng, 2);
  std::vector<ImageOperation> const ops = {{ImageOperation::Kind::resize, ResizeQuality::best, 6, 5, 0, 0}};
  EXPECT_EQ(apply_image_operations(source, ops).pixels, source.pixels);
}

TEST(Resize, CropThenCompactMovesRowsInPlace) {
  PixelBuffer px(4 * 3 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i);
  std::vector<ImageOperation> const ops = {{ImageOperation::Kind::crop, ResizeQuality::best, 1, 1, 2, 2}};
  auto const out = compact_crop(apply_image_operations(contiguous_view(px, 4, 3), ops));
  PixelBuffer expected;
  for (int r = 1; r <= 2; ++r)
    for (int b = 0; b < 8; ++b) expected.push_back(std::uint8_t(r * 16 + 4 + b));
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace mb::images
