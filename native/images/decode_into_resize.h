// An image of a format that hands rows on (its decode_rows in
// image_formats.cpp: JPEG) whose operations start with crops and then a resize
// that does not enlarge the height: its rows go from the decoder straight into
// the resize, so the full-size image is never held (nor its memory cleared
// and filled).
// The pixels, and every error, are those of decoding first and applying the
// same operations afterwards.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "images/decoders.h"
#include "images/image_operations.h"
#include "images/image_view.h"

namespace mb::images {

struct StartedImage {
  ImageView view;
  std::size_t applied = 0;  // leading operations already applied to the view
};

// decode_with_limits, and for such an image the leading crops and the resize too.
Result<StartedImage> decode_into_resize(ByteView bytes, Dimensions probed, std::span<ImageOperation const> operations);

}  // namespace mb::images
