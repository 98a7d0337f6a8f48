// The decoded image that crop and resize work on: 8-bit RGBA, not
// premultiplied, seen through a window (x, y, width, height) of a buffer.
#pragma once

#include <cstdint>
#include <utility>

#include "images/pixel_buffer.h"

namespace mb::images {

struct ImageView {
  PixelBuffer pixels;  // rows top to bottom, 4 bytes per pixel
  std::uint64_t stride = 0;          // bytes from one row of the buffer to the next
  std::uint64_t x = 0;               // column of the view's top-left pixel
  std::uint64_t y = 0;               // row of the view's top-left pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool contiguous() const { return x == 0 && y == 0 && stride == std::uint64_t{width} * 4; }
};

// A contiguous view over `pixels` of width x height.
inline ImageView contiguous_view(PixelBuffer pixels, std::uint32_t width, std::uint32_t height) {
  return ImageView{std::move(pixels), std::uint64_t{width} * 4, 0, 0, width, height};
}

}  // namespace mb::images
