// Separable resampling on premultiplied float32 pixels. The arithmetic is
// fixed (sums in tap order, no contraction) so results are bit-exact
// across builds; this file is compiled with -ffp-contract=off.
#pragma once

#include <cstdint>
#include <vector>

#include "src/images/image_view.h"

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

// A new contiguous image of width x height resampled from the view.
ImageView resize_view(ImageView const& view, std::uint32_t width, std::uint32_t height, ResizeQuality quality);

}  // namespace mb::images
