/*
 * Checks that decoding a JPEG straight into a resize ends with the same pixels, or the same error,
 * as decoding it whole and then applying the operations. Each request runs both ways:
 * decode_into_resize reports how many leading operations it has done and the test applies the
 * rest, while decoded_then_applied does them all on the full image. The count is checked as well,
 * since a result of 0 would still give the right pixels without streaming anything.
 */
#include "images/decode_into_resize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "images/image_decode.h"
#include "support/jpeg_encode.h"

namespace mb::images {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A JPEG of noise, so that every resampled pixel depends on its taps.
Bytes noise_jpeg(std::uint32_t w, std::uint32_t h, bool cmyk) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * (cmyk ? 4 : 3));
  for (auto& p : pixels) p = std::uint8_t(rng());
  return testing::encode_jpeg(pixels.data(), w, h, cmyk ? testing::JpegPixels::cmyk : testing::JpegPixels::rgb, 90);
}

// Crop and resize share the same four number slots: a crop gives its origin and then its size, a
// resize gives its size first and leaves the last two 0.
ImageOperation crop(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  return {ImageOperation::Kind::crop, ResizeQuality::best, x, y, w, h};
}
ImageOperation resize(std::uint32_t w, std::uint32_t h, ResizeQuality q = ResizeQuality::best) {
  return {ImageOperation::Kind::resize, q, w, h, 0, 0};
}

struct Case {
  char const* name;
  std::vector<ImageOperation> operations;
  // Either 0 or everything up to and including the first resize. The height may shrink or stay
  // while the width grows, but a taller result, or a resize to the same size, streams nothing.
  std::size_t streamed;  // operations applied while decoding
};

// What the request would give when the whole image is decoded first.
Result<ImageView> decoded_then_applied(Bytes const& bytes, Dimensions size,
                                       std::vector<ImageOperation> const& operations) {
  auto view = decode_with_limits(bytes, size);
  if (!view) return view;
  return apply_image_operations(std::move(*view), operations);
}

TEST(DecodeIntoResize, GivesThePixelsOfDecodingFirst) {
  Case const cases[] = {
      {"shrink", {resize(37, 23)}, 1},
      {"shrink, then more", {resize(40, 30, ResizeQuality::good), crop(3, 2, 30, 20), resize(9, 7)}, 1},
      {"crops, then shrink", {crop(5, 3, 90, 70), crop(1, 4, 80, 60), resize(33, 21, ResizeQuality::better)}, 3},
      {"keep the height, widen", {resize(150, 77)}, 1},
      {"enlarge the height", {crop(10, 10, 40, 20), resize(30, 45)}, 0},
      {"same size is no resize", {resize(123, 77), resize(20, 10)}, 0},
      {"crop only", {crop(7, 9, 11, 13)}, 0},
  };
  for (bool cmyk : {false, true}) {
    // Neither side is a multiple of 8, so the JPEG's last blocks are only partly inside the image
    // at the right and bottom.
    Bytes const bytes = noise_jpeg(123, 77, cmyk);
    Dimensions const size{123, 77};
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cmyk ? " (CMYK)" : ""));
      auto started = decode_into_resize(bytes, size, c.operations);
      ASSERT_TRUE(started) << started.error().text();
      EXPECT_EQ(started->applied, c.streamed);
      ImageView const ours =
          apply_image_operations(std::move(started->view), std::span(c.operations).subspan(started->applied));
      auto theirs = decoded_then_applied(bytes, size, c.operations);
      ASSERT_TRUE(theirs);
      // Sides are compared apart from the pixels, because 20x30 and 30x20 hold equally many bytes.
      EXPECT_EQ(ours.width, theirs->width);
      EXPECT_EQ(ours.height, theirs->height);
      EXPECT_EQ(compact_crop(ours), compact_crop(std::move(*theirs)));
    }
  }
}

TEST(DecodeIntoResize, DamagedFilesEndAsWhenDecodedFirst) {
  Bytes const whole = noise_jpeg(64, 48, false);
  Dimensions const size{64, 48};
  std::vector<ImageOperation> const operations = {resize(20, 15)};
  Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  Bytes taller = whole;
  for (std::size_t i = 0; i + 9 < taller.size(); ++i)
    if (taller[i] == 0xFF && taller[i + 1] == 0xC0) {  // SOF0: the height's low byte at +6
      // The height goes from 48 to 49 while the probed size stays 64x48, one row more than
      // allowed.
      taller[i + 6] = 49;
      break;
    }
  Bytes bad_marker = whole;
  // FF C4 announces a Huffman table, so the scan bytes after it are read as a table definition.
  bad_marker[whole.size() / 2] = 0xFF;
  bad_marker[whole.size() / 2 + 1] = 0xC4;
  struct Damage {
    char const* name;
    // Holds a reference, so the damaged buffers must outlive the array.
    Bytes const& bytes;
    std::string error;  // empty: decoded, the missing rows filled in
  };
  Damage const damages[] = {
      {"cut short", cut, ""},
      {"taller than probed", taller, "Image dimensions exceed the decoder's limits"},
      {"a table in the scan", bad_marker, "JPEG decoding error: Bogus Huffman table definition"},
  };
  for (auto const& d : damages) {
    SCOPED_TRACE(d.name);
    auto started = decode_into_resize(d.bytes, size, operations);
    auto theirs = decoded_then_applied(d.bytes, size, operations);
    if (!d.error.empty()) {
      ASSERT_FALSE(started);
      ASSERT_FALSE(theirs);
      EXPECT_EQ(started.error().text(), d.error);
      EXPECT_EQ(theirs.error().text(), d.error);
      continue;
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(theirs);
    // Even the cut file has to take the streaming path, or equal pixels would prove nothing about
    // it.
    EXPECT_EQ(started->applied, 1u);
    EXPECT_EQ(compact_crop(std::move(started->view)), compact_crop(std::move(*theirs)));
  }
}

}  // namespace
}  // namespace mb::images
