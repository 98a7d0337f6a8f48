// The per-format decoders behind image_decode.h, each a row of the table in
// image_formats.cpp. Each probes dimensions from a stream without decoding
// pixels, and decodes in-memory bytes to 8-bit RGBA within DecodeLimits.
// Failures are one line of text.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/function_ref.h"
#include "core/result.h"
#include "images/image_stream.h"
#include "images/pixel_buffer.h"

namespace mb::images {

inline constexpr std::uint64_t kDecoderAllocationLimit = 536'870'912;

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(Dimensions const&) const = default;
};

struct DecodeLimits {
  std::uint32_t max_width = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t max_height = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t max_alloc = kDecoderAllocationLimit;
};

struct DecodedImage {
  PixelBuffer rgba;  // width * height * 4
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using DecodeResult = Result<DecodedImage>;
using ProbeResult = Result<Dimensions>;

inline constexpr char kDimensionLimitText[] = "Image dimensions exceed the decoder's limits";
inline constexpr char kMemoryLimitText[] = "Memory limit exceeded";
inline constexpr char kDimensionsChangedText[] = "Image dimensions changed while decoding";

// Checks the claimed size against the limits: the output's size in bytes,
// which counts first against the allocation budget.
Result<std::uint64_t> check_output(std::uint32_t width, std::uint32_t height, DecodeLimits const& limits);

// Checks the claimed size against the limits and reserves the output buffer.
Result<PixelBuffer> allocate_output(std::uint32_t width, std::uint32_t height, DecodeLimits const& limits);

ProbeResult probe_png(ImageStream& stream, DecodeLimits const& limits);
DecodeResult decode_png(ByteView bytes, DecodeLimits const& limits);
ProbeResult probe_jpeg(ImageStream& stream, DecodeLimits const& limits);
DecodeResult decode_jpeg(ByteView bytes, DecodeLimits const& limits);
// The same decode, each 8-bit RGBA row handed to `row` top to bottom instead
// of kept: the checks and the memory budget are decode_jpeg's, as if the
// whole image were held. The limits' width and height are the size the
// probe found; a header that claims another is refused before any row.
Result<void> decode_jpeg_rows(ByteView bytes, DecodeLimits const& limits,
                              FunctionRef<void(std::uint8_t const* rgba)> row);
ProbeResult probe_webp(ImageStream& stream, DecodeLimits const& limits);
DecodeResult decode_webp(ByteView bytes, DecodeLimits const& limits);
ProbeResult probe_bmp(ImageStream& stream, DecodeLimits const& limits);
DecodeResult decode_bmp(ByteView bytes, DecodeLimits const& limits);
ProbeResult probe_ico(ImageStream& stream, DecodeLimits const& limits);
DecodeResult decode_ico(ByteView bytes, DecodeLimits const& limits);

}  // namespace mb::images
