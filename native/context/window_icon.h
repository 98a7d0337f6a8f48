// The default window icon: a 32 x 32 straight-alpha RGBA raster in static data.
#pragma once

#include <cstdint>
#include <span>

namespace mb::context {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<std::uint8_t const> pixels;  // rows top to bottom, 4 bytes a pixel
};

RgbaImage default_window_icon();

}  // namespace mb::context
