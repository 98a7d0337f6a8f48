// Encodes test pixels as a JPEG in memory with libjpeg's defaults, for the
// image tests and the image_fixture tool alike.
#pragma once

#include <cstdint>
#include <vector>

namespace mb::testing {

// How the pixels given are laid out: bytes per pixel and their meaning.
enum class JpegPixels { rgba, rgb, cmyk };

// `pixels` holds width * height pixels, row after row. `grey` writes a
// one-channel (greyscale) file.
std::vector<std::uint8_t> encode_jpeg(std::uint8_t const* pixels, std::uint32_t width, std::uint32_t height,
                                      JpegPixels layout, int quality, bool grey = false);

}  // namespace mb::testing
