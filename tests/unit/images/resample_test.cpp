#include "images/resample.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Worked out by hand from the filter formulas (see the comments).
TEST(Resize, SmallCasesMatchHandComputedPixels) {
  ExactCase const cases[] = {
      // Triangle at scale 2: weights 3/7, 3/7, 1/7 and 1/7, 3/7, 3/7.
      {"triangle shrink", ResizeQuality::good, {0, 70, 140, 210}, {50, 160}},
      // Catmull-Rom at scale 1: taps at t = 0.25/1.25, 0.75/0.25, ... normalised.
      {"catmull-rom enlarge", ResizeQuality::better, {100, 200}, {91, 121, 179, 209}},
      // Lanczos-3 at scale 3: weights L(1/3), 1, L(1/3) with L(1/3) = 0.8103.
      {"lanczos shrink", ResizeQuality::best, {0, 0, 255}, {79}},
  };
  for (auto const& c : cases) {
    ImageView const out = resize_view(grey_row(c.source), std::uint32_t(c.expected.size()), 1, c.quality);
    EXPECT_EQ(reds(out), c.expected) << c.name;
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) EXPECT_EQ(out.pixels[i], 255) << c.name;
  }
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

// The plain double sum of the definition, evaluated in the same order.
PixelBuffer reference_resize(ImageView const& v, std::uint32_t w, std::uint32_t h, ResizeQuality q) {
  WeightTable const ht = resample_weights(v.width, w, q), vt = resample_weights(v.height, h, q);
  std::vector<float> horizontal(std::size_t{v.height} * w * 4, 0.0f);
  for (std::uint32_t r = 0; r < v.height; ++r)
    for (std::uint32_t j = 0; j < w; ++j) {
      auto const e = ht.entries[j];
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (std::uint32_t k = 0; k < e.count; ++k) {
          std::uint8_t const* px = &v.pixels[(r * v.width + e.start + k) * 4];
          float const a = px[3];
          float const p = c == 3 ? a : float(px[c]) * a / 255.0f;
          sum += ht.weights[e.offset + k] * p;
        }
        horizontal[(std::size_t{r} * w + j) * 4 + c] = sum;
      }
    }
  PixelBuffer out(std::size_t{w} * h * 4, 0);
  for (std::uint32_t i = 0; i < h; ++i)
    for (std::uint32_t j = 0; j < w; ++j) {
      auto const e = vt.entries[i];
      float s[4];
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (std::uint32_t k = 0; k < e.count; ++k)
          sum += vt.weights[e.offset + k] * horizontal[((e.start + k) * std::size_t{w} + j) * 4 + c];
        s[c] = sum;
      }
      std::uint8_t* o = &out[(std::size_t{i} * w + j) * 4];
      float const a = std::roundf(std::min(std::max(s[3], 0.0f), 255.0f));
      if (a == 0.0f) continue;
      float const d = std::max(s[3], 0.5f);
      for (int c = 0; c < 3; ++c) o[c] = std::uint8_t(std::min(std::max(std::roundf(s[c] * 255.0f / d), 0.0f), 255.0f));
      o[3] = std::uint8_t(a);
    }
  return out;
}

TEST(Resize, BothRowSchedulesEqualTheDirectSum) {
  std::mt19937 rng(7);
  struct Shape { std::uint32_t sw, sh, dw, dh; };
  // Wide shrinks give neighbouring target pixels tap counts that differ.
  Shape const shapes[] = {{13, 17, 5, 4}, {5, 4, 13, 17}, {9, 9, 9, 3}, {9, 3, 4, 9}, {1, 1, 3, 7}, {30, 2, 7, 2},
                          {97, 41, 13, 11}, {64, 5, 61, 5}};
  for (auto q : {ResizeQuality::good, ResizeQuality::better, ResizeQuality::best})
    for (auto const& s : shapes) {
      for (int alpha_mode : {1, 2}) {  // opaque, then mixed
        ImageView const source = random_image(s.sw, s.sh, rng, alpha_mode);
        EXPECT_EQ(resize_view(source, s.dw, s.dh, q).pixels, reference_resize(source, s.dw, s.dh, q))
            << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " alpha mode " << alpha_mode;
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
