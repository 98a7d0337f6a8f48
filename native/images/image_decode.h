// The cheap size probe and the pixel decode of a source, each through the
// row of its format (image_formats.h).
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "images/decoders.h"
#include "images/image_stream.h"
#include "images/image_view.h"

namespace mb::images {

inline constexpr std::uint64_t kMaxPixels = 40'000'000;

// The source's width and height from its header; refuses empty images and
// more than 40 megapixels.
Result<Dimensions> decode_native_image(ImageStream& stream);

// All pixels as a contiguous 8-bit RGBA view, no larger than the probe said.
Result<ImageView> decode_with_limits(ByteView bytes, Dimensions probed);

}  // namespace mb::images
