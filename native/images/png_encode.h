// PNG encoding of the final image: IHDR, IDAT and IEND only, RGB when every
// pixel is opaque, fast deflate, adaptive filters, under a hard size cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "images/pixel_buffer.h"

namespace mb::images {

inline constexpr std::size_t kPngOutputCap = 62'914'464;

// `rgba` is width * height * 4 bytes and may be rewritten in place.
Result<std::vector<std::uint8_t>> encode_png(PixelBuffer& rgba, std::uint32_t width,
                                             std::uint32_t height, std::size_t cap = kPngOutputCap);

}  // namespace mb::images
