#include "images/image_decode.h"

#include <array>
#include <cstring>
#include <string_view>

namespace mb::images {
namespace {

struct Signature {
  std::string_view bytes;
  std::size_t offset;
  char const* name;
};

// Formats recognised only to name them in the refusal.
constexpr Signature kUnsupported[] = {
    {"GIF87a", 0, "GIF"},         {"GIF89a", 0, "GIF"},        {{"II*\0", 4}, 0, "TIFF"},
    {{"MM\0*", 4}, 0, "TIFF"},    {"farbfeld", 0, "farbfeld"}, {"qoif", 0, "QOI"},
    {"\x76\x2f\x31\x01", 0, "OpenEXR"}, {"#?RADIANCE", 0, "HDR"}, {"#?RGBE", 0, "HDR"},
    {"DDS ", 0, "DDS"},           {"ftypavif", 4, "AVIF"},     {"ftypheic", 4, "HEIF"},
    {"P1", 0, "PNM"}, {"P2", 0, "PNM"}, {"P3", 0, "PNM"}, {"P4", 0, "PNM"}, {"P5", 0, "PNM"},
    {"P6", 0, "PNM"}, {"P7", 0, "PNM"},
};

bool has_at(std::string_view head, std::size_t offset, std::string_view bytes) {
  return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
}

}  // namespace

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

Result<ImageFormat> guess_image_format(ImageStream& stream) {
  std::array<std::uint8_t, 16> buffer{};
  auto got = read_up_to(stream, buffer.data(), buffer.size());
  if (!got) return unexpected(std::move(got).error());
  MB_TRY(stream.seek(0));
  std::string_view const head(reinterpret_cast<char const*>(buffer.data()), *got);
  if (has_at(head, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (has_at(head, 0, "\xff\xd8\xff")) return ImageFormat::jpeg;
  if (has_at(head, 0, "RIFF") && has_at(head, 8, "WEBP")) return ImageFormat::webp;
  if (has_at(head, 0, "BM")) return ImageFormat::bmp;
  if (has_at(head, 0, {"\0\0\1\0", 4})) return ImageFormat::ico;
  for (auto const& s : kUnsupported)
    if (has_at(head, s.offset, s.bytes)) return unexpected(Error{"The image format " + std::string(s.name) + " is not supported"});
  return unexpected(Error{"The image format could not be determined"});
}

Result<Dimensions> decode_native_image(ImageStream& stream) {
  auto format = guess_image_format(stream);
  if (!format) return unexpected(std::move(format).error());
  DecodeLimits const defaults;
  ProbeResult probed = [&]() -> ProbeResult {
    switch (*format) {
      case ImageFormat::png:
        return probe_png(stream, defaults);
      case ImageFormat::jpeg:
        return probe_jpeg(stream, defaults);
      case ImageFormat::webp:
        return probe_webp(stream, defaults);
      case ImageFormat::bmp:
        return probe_bmp(stream);
      case ImageFormat::ico:
        return probe_ico(stream, defaults);
    }
    return unexpected(Error{"The image format could not be determined"});
  }();
  if (!probed) return probed;
  if (probed->width == 0 || probed->height == 0) return unexpected(Error{"Image has no pixels"});
  if (std::uint64_t{probed->width} * probed->height > kMaxPixels)
    return unexpected(Error{"Image exceeds 40 megapixels"});
  return probed;
}

Result<ImageView> decode_with_limits(ByteView bytes, Dimensions probed) {
  MemoryStream stream(bytes);
  auto format = guess_image_format(stream);
  if (!format) return unexpected(std::move(format).error());
  DecodeLimits const limits{probed.width, probed.height, kDecoderAllocationLimit};
  DecodeResult decoded = [&]() -> DecodeResult {
    switch (*format) {
      case ImageFormat::png:
        return decode_png(bytes, limits);
      case ImageFormat::jpeg:
        return decode_jpeg(bytes, limits);
      case ImageFormat::webp:
        return decode_webp(bytes, limits);
      case ImageFormat::bmp:
        return decode_bmp(bytes, limits);
      case ImageFormat::ico:
        return decode_ico(bytes, limits);
    }
    return unexpected(Error{"The image format could not be determined"});
  }();
  if (!decoded) return unexpected(std::move(decoded).error());
  if (decoded->width != probed.width || decoded->height != probed.height)
    return unexpected(Error{kDimensionsChangedText});
  return contiguous_view(std::move(decoded->rgba), decoded->width, decoded->height);
}

}  // namespace mb::images
