/*
 * Checks decoding of BMP, ICO and PNG images, the guess of a format from a file's first bytes, and
 * the PNG encoder. Small helpers build the files byte by byte in memory, so a test can change one
 * field and state the exact pixels or error text that follow. BMP and ICO files go through decode,
 * which first probes the dimensions and then decodes the same bytes under them, so a refusal by
 * either step reaches the test as one error. PNG limits and round trips call encode_png and
 * decode_png directly. Random pixels come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "images/decoders.h"
#include "images/image_decode.h"
#include "images/image_formats.h"
#include "images/png_encode.h"

namespace mb::images {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, the order BMP and ICO use; PNG fields are big-endian and are written by
// put_chunk and grey_png_with instead.
void put16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put32(Bytes& b, std::uint32_t v) {
  b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// A BITMAPINFOHEADER (40 bytes) with the given fields.
Bytes info_header(std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression,
                  std::uint32_t colours = 0) {
  Bytes b;
  // The cast keeps a negative height's bits: -2 is stored as 0xFFFFFFFE, which marks rows stored
  // from the top down.
  put32(b, 40), put32(b, std::uint32_t(w)), put32(b, std::uint32_t(h)), put16(b, 1), put16(b, bits);
  // The image size field stays 0 even for the RLE8 case, so decoding has to work without it.
  put32(b, compression), put32(b, 0), put32(b, 0), put32(b, 0), put32(b, colours), put32(b, 0);
  return b;
}

// The palette and any colour masks must already follow the header in the first argument, because
// its whole length counts towards the pixel offset.
Bytes bmp_file(Bytes const& dib_and_palette, Bytes const& pixels) {
  Bytes b = {'B', 'M'};
  put32(b, std::uint32_t(14 + dib_and_palette.size() + pixels.size())), put32(b, 0);
  // Where the pixels start: a bare 40-byte header gives 54, and one followed by three 4-byte masks
  // gives 66.
  put32(b, std::uint32_t(14 + dib_and_palette.size()));
  b.insert(b.end(), dib_and_palette.begin(), dib_and_palette.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

Bytes plain(PixelBuffer const& p) { return Bytes(p.begin(), p.end()); }

// The probed size becomes the limit for the decode, the same order for each test that uses this
// helper.
Result<ImageView> decode(Bytes const& bytes) {
  MemoryStream stream(bytes);
  auto size = decode_native_image(stream);
  if (!size) return unexpected(size.error());
  return decode_with_limits(bytes, *size);
}

struct BmpCase {
  char const* name;
  Bytes file;
  Bytes rgba;  // expected, rows top to bottom
};

TEST(BmpDecoder, Variants) {
  Bytes pal;  // two colours: blue, then red (BGRx)
  pal = {255, 0, 0, 0, 0, 0, 255, 0};
  Bytes masks_565 = info_header(2, 1, 16, 3);
  // With the plain 40-byte header, the three masks lie between header and pixels. The pixel bytes
  // 0x00, 0xF8 then read as 0xF800, all red.
  for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) put32(masks_565, m);
  Bytes v4_alpha;  // 56-byte header: bit fields with alpha inside the header
  // Twenty bytes of leading fields, five zero fields and four masks make up the 56 bytes declared
  // here. The alpha mask picks the fourth byte, so 40 survives as alpha.
  put32(v4_alpha, 56), put32(v4_alpha, 1), put32(v4_alpha, 1), put16(v4_alpha, 1), put16(v4_alpha, 32);
  put32(v4_alpha, 3);
  for (int i = 0; i < 5; ++i) put32(v4_alpha, 0);
  for (std::uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put32(v4_alpha, m);
  Bytes rle_header = info_header(4, 2, 8, 1, 2);
  rle_header.insert(rle_header.end(), pal.begin(), pal.end());
  // Three pixels of one bit each, highest bit first: 0b101 selects entries 1, 0, 1, which is red,
  // blue, red.
  Bytes pal_header = info_header(3, 1, 1, 0, 2);
  pal_header.insert(pal_header.end(), pal.begin(), pal.end());

  BmpCase const cases[] = {
      // 24-bit bottom-up: stored rows are (bottom) green, (top) red; rows padded to 4 bytes.
      {"24-bit", bmp_file(info_header(1, 2, 24, 0), {0, 255, 0, 0, 0, 0, 255, 0}),
       {255, 0, 0, 255, 0, 255, 0, 255}},
      // Negative height: rows are stored top-down.
      {"top-down", bmp_file(info_header(1, -2, 24, 0), {0, 255, 0, 0, 0, 0, 255, 0}),
       {0, 255, 0, 255, 255, 0, 0, 255}},
      // 32-bit without bit fields: the fourth byte is not alpha.
      {"32-bit", bmp_file(info_header(1, 1, 32, 0), {1, 2, 3, 0}), {3, 2, 1, 255}},
      {"16-bit 565", bmp_file(masks_565, {0x00, 0xF8, 0x1F, 0x00}), {255, 0, 0, 255, 0, 0, 255, 255}},
      {"bit fields with alpha", bmp_file(v4_alpha, {10, 20, 30, 40}), {30, 20, 10, 40}},
      {"1-bit palette", bmp_file(pal_header, {0b10100000, 0, 0, 0}),
       {255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255}},
      // RLE8: a run of 3 red, end of line; then 1 blue, end of bitmap. Unset pixels stay clear.
      {"rle8", bmp_file(rle_header, {3, 1, 0, 0, 1, 0, 0, 1}),
       {0, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0}},
  };
  for (auto const& c : cases) {
    auto view = decode(c.file);
    ASSERT_TRUE(view) << c.name << ": " << view.error().text();
    // Comparing whole vectors also checks the length, so extra or missing bytes fail as well as
    // wrong colours.
    EXPECT_EQ(plain(view->pixels), c.rgba) << c.name;
  }
}

TEST(BmpDecoder, RefusesBrokenFiles) {
  struct Refusal { char const* name; Bytes file; char const* error; };
  // Each row is 2 * 3 = 6 bytes padded to 8, so two rows need exactly 16 and dropping one byte is
  // enough to cut the pixels short.
  Bytes const ok = bmp_file(info_header(2, 2, 24, 0), Bytes(16, 0));
  Bytes truncated(ok.begin(), ok.end() - 1);
  Bytes zero_width = bmp_file(info_header(0, 2, 24, 0), {});
  // The last case is 8001 * 5000 = 40,005,000 pixels, just past the limit. It carries no pixel
  // data, so the size has to be refused before the missing data is noticed.
  Refusal const cases[] = {
      {"pixels cut short", truncated, "BMP decoding error: pixel data ends early"},
      {"bad depth", bmp_file(info_header(1, 1, 7, 0), Bytes(4, 0)), "BMP decoding error: unsupported bit depth 7"},
      {"jpeg inside", bmp_file(info_header(1, 1, 24, 4), Bytes(4, 0)), "BMP decoding error: unsupported compression 4"},
      {"header cut short", Bytes(ok.begin(), ok.begin() + 30), "BMP decoding error: header ends early"},
      {"no pixels", zero_width, "Image has no pixels"},
      {"too many pixels", bmp_file(info_header(8001, 5000, 24, 0), {}), "Image exceeds 40 megapixels"},
  };
  for (auto const& c : cases) {
    auto view = decode(c.file);
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error().text(), c.error) << c.name;
  }
  // The unbroken file must decode, or the cut copies of it could be refused for some other reason.
  ASSERT_TRUE(decode(ok));
}

// Each entry pairs the width and height bytes for the directory with its image data. The two are
// not compared here, so a caller must keep them in step.
Bytes ico_file(std::vector<std::pair<std::array<std::uint8_t, 2>, Bytes>> const& entries) {
  Bytes b;
  put16(b, 0), put16(b, 1), put16(b, std::uint32_t(entries.size()));
  // Data begins after the 6-byte header and one 16-byte record per entry: with two entries the
  // first image is at 38, and each next one follows the last.
  std::uint32_t offset = std::uint32_t(6 + 16 * entries.size());
  for (auto const& [size, data] : entries) {
    b.insert(b.end(), {size[0], size[1], 0, 0});
    put16(b, 1), put16(b, 32), put32(b, std::uint32_t(data.size())), put32(b, offset);
    offset += std::uint32_t(data.size());
  }
  for (auto const& e : entries) b.insert(b.end(), e.second.begin(), e.second.end());
  return b;
}

TEST(IcoDecoder, PicksTheLargestEntry) {
  // 1x1 32-bit BMP entry with alpha, and a 2x1 24-bit entry with its AND mask.
  Bytes small = info_header(1, 2, 32, 0);
  // An icon's header height counts the colour rows and the mask rows together, so height 2 means
  // one row. The first four bytes are the BGRA pixel, the next four its padded mask row.
  small.insert(small.end(), {1, 2, 3, 128, 0, 0, 0, 0});
  Bytes large = info_header(2, 2, 24, 0);
  large.insert(large.end(), {0, 0, 255, 0, 255, 0, 0, 0});  // red, green, padding
  large.insert(large.end(), {0b01000000, 0, 0, 0});         // second pixel transparent
  // The larger entry comes second, so taking the first one would fail. Its masked pixel is
  // expected as four zeros: the colour is cleared along with the alpha.
  auto view = decode(ico_file({{{1, 1}, small}, {{2, 1}, large}}));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(plain(view->pixels), (Bytes{255, 0, 0, 255, 0, 0, 0, 0}));

  // Alone, the small entry keeps its alpha of 128, whereas a 32-bit BMP file without bit fields
  // has its fourth byte ignored.
  view = decode(ico_file({{{1, 1}, small}}));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(plain(view->pixels), (Bytes{3, 2, 1, 128}));
}

TEST(IcoDecoder, ReadsPngEntries) {
  PixelBuffer rgba = {10, 20, 30, 40, 50, 60, 70, 80};
  auto png = encode_png(rgba, 2, 1);
  ASSERT_TRUE(png);
  // The entry holds a complete PNG file, signature included, in place of a bitmap header.
  auto view = decode(ico_file({{{2, 1}, *png}}));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(plain(view->pixels), (Bytes{10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST(IcoDecoder, RefusesEntriesOutsideTheFile) {
  // The entry claims 40 bytes from offset 22, ending at 62. Cutting four bytes leaves a file of
  // 58, so its only entry runs past the end.
  Bytes b = ico_file({{{1, 1}, info_header(1, 2, 32, 0)}});
  b.resize(b.size() - 4);
  auto view = decode(b);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "ICO decoding error: no entry lies within the file");
}

TEST(FormatGuess, ComesFromContentOnly) {
  struct Guess { char const* name; std::string head; char const* error; };
  Guess const cases[] = {
      {"gif", "GIF89a\1\0\1\0", "The image format GIF is not supported"},
      {"unknown", "hello world", "The image format could not be determined"},
      {"empty", "", "The image format could not be determined"},
  };
  for (auto const& c : cases) {
    MemoryStream stream(c.head);
    auto size = decode_native_image(stream);
    ASSERT_FALSE(size) << c.name;
    EXPECT_EQ(size.error().text(), c.error) << c.name;
  }
}

TEST(FormatGuess, FindsTheRowWhoseMarksTheHeadCarries) {
  using namespace std::string_literals;  // the heads hold NUL bytes
  // Without the s suffix a literal would end at its first NUL, and the ico head would be empty.
  struct Guess { char const* name; std::string head; char const* format_or_error; };
  // WebP is known by two marks, RIFF at 0 and WEBP at 8. The cut case has only 10 of those 12
  // bytes, so a partial second mark must not match. The AVIF literal is split because \x1c would
  // otherwise take the following f as a hex digit.
  Guess const cases[] = {
      {"png", "\x89PNG\r\n\x1a\n...."s, "PNG"},
      {"jpeg", "\xff\xd8\xff\xe0", "JPEG"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
      {"riff of another kind", "RIFF\x10\0\0\0WAVEfmt "s, "The image format could not be determined"},
      {"riff cut short", "RIFF\x10\0\0\0WE"s, "The image format could not be determined"},
      {"bmp", "BM", "BMP"},
      {"ico", "\0\0\1\0\1\0"s, "ICO"},
      {"cursor", "\0\0\2\0\1\0"s, "The image format could not be determined"},
      {"avif", "\0\0\0\x1c" "ftypavif"s, "The image format AVIF is not supported"},
      {"tiff", "MM\0*\0\0\0\x08"s, "The image format TIFF is not supported"},
  };
  for (auto const& c : cases) {
    MemoryStream stream(c.head);
    auto format = guess_image_format(stream);
    EXPECT_EQ(format ? std::string((*format)->name) : format.error().text(), c.format_or_error) << c.name;
  }
}

// Reads four bytes without a bounds check, so the caller must make sure that at + 3 is inside the
// buffer.
std::uint32_t be32(Bytes const& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::vector<std::string> chunk_types(Bytes const& png) {
  std::vector<std::string> types;
  // Starts after the 8-byte signature. A chunk is length, type, data and CRC, 12 bytes besides its
  // data, so an IHDR of 13 bytes leads from 8 to 33. The bound keeps the length and type reads
  // inside the file.
  for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + be32(png, at))
    types.emplace_back(reinterpret_cast<char const*>(&png[at + 4]), 4);
  return types;
}

TEST(PngEncoder, OpaqueImagesAreRgbAndRoundTripExactly) {
  std::mt19937 rng(5);
  for (std::uint8_t last_alpha : {255, 254}) {
    PixelBuffer rgba(37 * 11 * 4);
    for (auto& b : rgba) b = std::uint8_t(rng());
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    // Only the very last alpha differs between the two rounds, so an opacity check that stops
    // early would drop it and write RGB.
    rgba.back() = last_alpha;
    // The comparison uses a copy taken before encoding, so it holds even if encode_png changes the
    // buffer it is given.
    PixelBuffer const original = rgba;
    auto png = encode_png(rgba, 37, 11);
    ASSERT_TRUE(png) << png.error().text();
    // IHDR data starts at 16, after signature, length and type; width and height take 8 bytes,
    // which puts the depth at 24 and the colour type at 25.
    EXPECT_EQ((*png)[25], last_alpha == 255 ? 2 : 6);  // colour type in IHDR
    EXPECT_EQ((*png)[24], 8);                          // bit depth
    auto types = chunk_types(*png);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
    auto decoded = decode_png(*png, DecodeLimits{});
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->rgba, original);
  }
}

TEST(PngEncoder, OutputCapIsInclusive) {
  PixelBuffer rgba(64 * 64 * 4);
  std::mt19937 rng(9);
  for (auto& b : rgba) b = std::uint8_t(rng());
  PixelBuffer copy = rgba;
  auto png = encode_png(copy, 64, 64);
  ASSERT_TRUE(png);
  copy = rgba;
  // A cap of exactly the encoded size passes and one byte less is refused. Each call gets fresh
  // pixels, so all three encode the same image.
  EXPECT_TRUE(encode_png(copy, 64, 64, png->size()));
  copy = rgba;
  auto over = encode_png(copy, 64, 64, png->size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Encoded image exceeds output limit");
}

TEST(PngEncoder, WritesImagesWiderOrTallerThanAMillionPixels) {
  struct Case { std::uint32_t width, height; };
  for (auto const c : {Case{1'000'001, 1}, Case{1, 1'000'001}}) {
    PixelBuffer rgba(std::size_t{c.width} * c.height * 4, 200);
    rgba[3] = 10;  // one translucent pixel keeps it RGBA
    PixelBuffer const original = rgba;
    auto png = encode_png(rgba, c.width, c.height);
    ASSERT_TRUE(png) << c.width << "x" << c.height << ": " << png.error().text();
    // The limits equal the image's own sides, so the decoder has to accept a side of 1,000,001
    // when told to.
    auto decoded = decode_png(*png, DecodeLimits{c.width, c.height, kDecoderAllocationLimit});
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->rgba, original);
  }
}

Bytes deflated(Bytes const& data) {
  // compressBound gives the worst case; compress2 then sets size to the length really written, and
  // the buffer is trimmed to it.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

void put_chunk(Bytes& png, std::string_view type, Bytes const& data) {
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(data.size() >> shift));
  // Kept as an index because the inserts may move the buffer. The CRC covers type and data but not
  // the length before them.
  std::size_t const start = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  auto const crc = crc32(0, png.data() + start, static_cast<uInt>(png.size() - start));
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(crc >> shift));
}

// A grey 8-bit PNG of zeros with one metadata chunk before its pixels.
Bytes grey_png_with(std::uint32_t width, std::uint32_t height, std::string_view type, Bytes const& metadata) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(std::uint8_t(v >> shift));
  // Bit depth 8 and colour type 0 (grey), then compression, filter and interlace methods, all 0.
  header.insert(header.end(), {8, 0, 0, 0, 0});
  put_chunk(png, "IHDR", header);
  put_chunk(png, type, metadata);
  // Each row is a filter byte, 0 for none, followed by one byte per pixel, hence width + 1.
  put_chunk(png, "IDAT", deflated(Bytes(std::size_t{height} * (width + 1), 0)));
  put_chunk(png, "IEND", {});
  return png;
}

TEST(PngDecoder, CompressedMetadataCostsNoDecoderMemory) {
  // 40 MiB of pixels and 48 MiB of inflated text under a 64 MiB budget:
  // the image decodes only if the text is never inflated.
  constexpr std::uint32_t kWidth = 4096, kHeight = 2560;
  Bytes const text = deflated(Bytes(48u << 20, 'x'));
  auto with = [&](std::initializer_list<std::uint8_t> head) {
    Bytes data(head);
    data.insert(data.end(), text.begin(), text.end());
    return data;
  };
  struct Case { char const* type; Bytes metadata; };
  // Each head is what the chunk type puts before its compressed text: keyword, NUL and method for
  // zTXt; for iTXt also a flag of 1 for compressed and two empty strings.
  Case const cases[] = {
      {"zTXt", with({'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0})},
      {"iTXt", with({'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0, 0, 0})},
  };
  for (auto const& c : cases) {
    auto const png = grey_png_with(kWidth, kHeight, c.type, c.metadata);
    ASSERT_LT(png.size(), 1u << 20) << c.type;
    auto decoded = decode_png(png, DecodeLimits{kWidth, kHeight, 64u << 20});
    ASSERT_TRUE(decoded) << c.type << ": " << decoded.error().text();
    EXPECT_EQ(decoded->rgba.size(), std::size_t{kWidth} * kHeight * 4) << c.type;
    EXPECT_EQ(decoded->rgba[3], 255) << c.type;
  }
}

TEST(PngDecoder, RefusesMoreRowsThanTheProbeAllowed) {
  PixelBuffer rgba = {7, 7, 7, 255, 9, 9, 9, 100};
  auto png = encode_png(rgba, 1, 2);
  ASSERT_TRUE(png);
  // The width fits and only the second row goes past the limit, so the height check alone has to
  // refuse the image.
  DecodeLimits tight{1, 1, kDecoderAllocationLimit};
  auto refused = decode_png(*png, tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kDimensionLimitText);
}

}  // namespace
}  // namespace mb::images
