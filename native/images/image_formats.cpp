/*
 * Compares the first bytes of a stream with the marks of the supported formats, then with those of
 * formats it can only name in a refusal. A match returns a pointer into the constant table, which
 * stays valid for the whole run, and callers probe and decode through that row's functions.
 */
#include "images/image_formats.h"

#include <array>
#include <string>

namespace mb::images {
namespace {

// A new format is a decoder (decoders.h) and a row here.
constexpr ImageFormat kFormats[] = {
    {"PNG", {"\x89PNG\r\n\x1a\n"}, {}, probe_png, decode_png},
    {"JPEG", {"\xff\xd8\xff"}, {}, probe_jpeg, decode_jpeg, decode_jpeg_rows},
    {"WebP", {"RIFF"}, {"WEBP", 8}, probe_webp, decode_webp},
    {"BMP", {"BM"}, {}, probe_bmp, decode_bmp},
    {"ICO", {{"\0\0\1\0", 4}}, {}, probe_ico, decode_ico},
};

struct Unsupported {
  Mark mark;
  char const* name;
};

// Formats recognised only to name them in the refusal.
constexpr Unsupported kUnsupported[] = {
    {{"GIF87a"}, "GIF"},          {{"GIF89a"}, "GIF"},          {{{"II*\0", 4}}, "TIFF"},
    {{{"MM\0*", 4}}, "TIFF"},     {{"farbfeld"}, "farbfeld"},   {{"qoif"}, "QOI"},
    {{"\x76\x2f\x31\x01"}, "OpenEXR"}, {{"#?RADIANCE"}, "HDR"}, {{"#?RGBE"}, "HDR"},
    {{"DDS "}, "DDS"},            {{"ftypavif", 4}, "AVIF"},    {{"ftypheic", 4}, "HEIF"},
    {{"P1"}, "PNM"}, {{"P2"}, "PNM"}, {{"P3"}, "PNM"}, {{"P4"}, "PNM"}, {{"P5"}, "PNM"},
    {{"P6"}, "PNM"}, {{"P7"}, "PNM"},
};

constexpr bool within_sniff(Mark mark) { return mark.offset + mark.bytes.size() <= kSniffBytes; }

// A mark reaching past the sniffed bytes could never match, so such a row fails the build instead.
// WebP's second mark ends at 8 + 4 = 12, within the 16.
static_assert([] {
  for (auto const& format : kFormats)
    if (!within_sniff(format.first) || !within_sniff(format.second)) return false;
  for (auto const& format : kUnsupported)
    if (!within_sniff(format.mark)) return false;
  return true;
}());

// The length is tested first because substr throws when the offset lies beyond the end, as it can
// for a very short file.
bool has(std::string_view head, Mark mark) {
  return head.size() >= mark.offset + mark.bytes.size() && head.substr(mark.offset, mark.bytes.size()) == mark.bytes;
}

}  // namespace

Result<ImageFormat const*> guess_image_format(ImageStream& stream) {
  std::array<std::uint8_t, kSniffBytes> buffer{};
  auto got = read_up_to(stream, buffer.data(), buffer.size());
  if (!got) return unexpected(std::move(got).error());
  MB_TRY(stream.seek(0));
  // Limited to the bytes really read: otherwise a three-byte file 0, 0, 1 would match the ICO mark
  // with the help of the buffer's zero fill.
  std::string_view const head(reinterpret_cast<char const*>(buffer.data()), *got);
  for (auto const& format : kFormats)
    if (has(head, format.first) && has(head, format.second)) return &format;
  for (auto const& s : kUnsupported)
    if (has(head, s.mark)) return unexpected(Error{"The image format " + std::string(s.name) + " is not supported"});
  return unexpected(Error{"The image format could not be determined"});
}

}  // namespace mb::images
