// Separable resampling on premultiplied float32 pixels. The arithmetic is
// fixed (sums in tap order, no contraction) so results are bit-exact
// across builds; this file is compiled with -ffp-contract=off.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "images/image_view.h"

namespace mb::images {

enum class ResizeQuality { good, better, best };

// The filter's radius in source pixels at scale 1.
std::uint32_t filter_support(ResizeQuality quality);

struct WeightEntry {
  std::uint32_t start = 0;   // first source index
  std::uint32_t count = 0;   // consecutive source positions, at least 1
  std::uint32_t offset = 0;  // index of the first weight in WeightTable::weights
};

struct WeightTable {
  std::vector<WeightEntry> entries;  // one per target position
  std::vector<float> weights;
};

// src and dst are at least 1.
WeightTable resample_weights(std::uint32_t src, std::uint32_t dst, ResizeQuality quality);

class RowPool;

// Shrinks or keeps the height, from source rows given top to bottom one at a
// time: a decoder can hand its rows straight over, without the whole image.
class RowResizer {
 public:
  // height is at most from_height; all sides are at least 1.
  RowResizer(std::uint32_t from_width, std::uint32_t from_height, std::uint32_t width, std::uint32_t height,
             ResizeQuality quality);
  RowResizer(RowResizer const&) = delete;
  RowResizer& operator=(RowResizer const&) = delete;
  ~RowResizer();

  // The next source row: from_width pixels of 8-bit RGBA, not premultiplied.
  void add_row(std::uint8_t const* rgba);
  // Every target row is finished; later rows change nothing.
  bool done() const;
  // The resized image, once done() holds.
  ImageView finish() &&;

 private:
  typedef float Pixel __attribute__((vector_size(16)));
  struct Open {
    std::uint32_t target;
    std::vector<Pixel> sums;
  };
  WeightTable horizontal_;
  WeightTable vertical_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint32_t> by_start_;  // target rows by their first source row
  std::vector<Pixel> source_;            // the premultiplied source row
  std::vector<Pixel> resampled_;         // that row resampled horizontally
  std::unique_ptr<RowPool> pool_;
  std::vector<Open> open_;
  std::size_t next_ = 0;  // index into by_start_ of the next target row to open
  std::uint32_t row_ = 0;  // the next source row
  PixelBuffer out_;
};

// A new contiguous image of width x height resampled from the view.
ImageView resize_view(ImageView const& view, std::uint32_t width, std::uint32_t height, ResizeQuality quality);

}  // namespace mb::images
