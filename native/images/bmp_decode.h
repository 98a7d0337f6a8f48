// Device-independent bitmaps, shared by BMP files and ICO entries. Every
// size taken from the file is checked before it is used: the bytes are
// untrusted.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "images/decoders.h"

namespace mb::images {

struct DibHeader {
  std::uint32_t header_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // rows of the image (for an icon: half the stored height)
  bool top_down = false;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  bool has_alpha_mask = false;
  std::uint32_t colours = 0;        // palette entries
  std::uint32_t palette_entry = 4;  // bytes per palette entry (3 in the oldest header)
  std::uint64_t palette_offset = 0;  // from the start of the DIB header
  std::uint64_t after_palette = 0;   // from the start of the DIB header
};

enum class DibKind { file, icon };

// Parses the DIB header at the start of `dib` (at least its first bytes).
Result<DibHeader> parse_dib_header(ByteView dib, DibKind kind);

// Decodes a BMP file's or icon entry's pixels. `dib` starts at the DIB
// header; `pixels` is where the pixel array starts within `dib`.
DecodeResult decode_dib(ByteView dib, DibHeader const& header, std::uint64_t pixels, DibKind kind,
                        DecodeLimits const& limits);

}  // namespace mb::images
