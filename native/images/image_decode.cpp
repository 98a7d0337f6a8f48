/*
 * Recognises a source by its first bytes and hands it to the probe or the decoder of its format.
 * The probe settles the size and applies the pixel cap. The later decode takes that size as its
 * limit and must then match it exactly, so whatever was checked against the probed size still
 * holds for the pixels.
 */
#include "images/image_decode.h"

#include "images/image_formats.h"

namespace mb::images {

Result<std::uint64_t> check_output(std::uint32_t width, std::uint32_t height, DecodeLimits const& limits) {
  if (width > limits.max_width || height > limits.max_height) return unexpected(Error{kDimensionLimitText});
  std::uint64_t const bytes = std::uint64_t{width} * height * 4;
  if (bytes > limits.max_alloc) return unexpected(Error{kMemoryLimitText});
  return bytes;
}

Result<PixelBuffer> allocate_output(std::uint32_t width, std::uint32_t height, DecodeLimits const& limits) {
  auto const bytes = check_output(width, height, limits);
  if (!bytes) return unexpected(bytes.error());
  return PixelBuffer(*bytes);
}

Result<Dimensions> decode_native_image(ImageStream& stream) {
  auto format = guess_image_format(stream);
  if (!format) return unexpected(std::move(format).error());
  ProbeResult probed = (*format)->probe(stream, DecodeLimits{});
  if (!probed) return probed;
  if (probed->width == 0 || probed->height == 0) return unexpected(Error{"Image has no pixels"});
  // Multiplied in 64 bits, since two 32-bit sides can overflow 32. 8000x5000 is exactly the cap
  // and passes.
  if (std::uint64_t{probed->width} * probed->height > kMaxPixels)
    return unexpected(Error{"Image exceeds 40 megapixels"});
  return probed;
}

Result<ImageView> decode_with_limits(ByteView bytes, Dimensions probed) {
  MemoryStream stream(bytes);
  auto format = guess_image_format(stream);
  if (!format) return unexpected(std::move(format).error());
  DecodeLimits const limits{probed.width, probed.height, kDecoderAllocationLimit};
  DecodeResult decoded = (*format)->decode(bytes, limits);
  if (!decoded) return unexpected(std::move(decoded).error());
  // The limits stop only a larger image; this also refuses a smaller one.
  if (decoded->width != probed.width || decoded->height != probed.height)
    return unexpected(Error{kDimensionsChangedText});
  return contiguous_view(std::move(decoded->rgba), decoded->width, decoded->height);
}

}  // namespace mb::images
