// The image formats the helper reads, one row each (image_formats.cpp): the
// marks its first bytes carry, the probe that reads its size from the header
// and the decoder of its pixels. The rest of the helper reads the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/function_ref.h"
#include "core/result.h"
#include "images/decoders.h"
#include "images/image_stream.h"

namespace mb::images {

// How many leading bytes recognise a format; every mark lies within them.
inline constexpr std::size_t kSniffBytes = 16;

// `bytes` at `offset`; an empty mark is always there.
struct Mark {
  std::string_view bytes;
  std::size_t offset = 0;
};

struct ImageFormat {
  std::string_view name;
  Mark first;
  Mark second;  // when the first is shared with other formats (RIFF)
  ProbeResult (*probe)(ImageStream& stream, DecodeLimits const& limits);
  DecodeResult (*decode)(ByteView bytes, DecodeLimits const& limits);
  // Each row handed on instead of kept (decode_into_resize.h); null for a
  // format whose decoder holds the whole image anyway.
  Result<void> (*decode_rows)(ByteView bytes, DecodeLimits const& limits,
                              FunctionRef<void(std::uint8_t const* rgba)> row) = nullptr;
};

// The row whose marks the stream starts with, or the refusal that names a
// known but unsupported format. Reads at most kSniffBytes, then rewinds.
Result<ImageFormat const*> guess_image_format(ImageStream& stream);

}  // namespace mb::images
