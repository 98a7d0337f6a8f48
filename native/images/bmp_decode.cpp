/*
 * Decodes BMP files, and the headerless bitmaps inside icons, to 8-bit RGBA with the top row
 * first. parse_dib_header validates the header and works out masks, palette position and row
 * order; decode_dib relies on those results and must be given the same kind. decode_bmp strips the
 * file header and runs both, while probe_bmp stops after the header to report dimensions. Offsets
 * handed to decode_dib count from the start of the DIB header, not of the file.
 */
#include "images/bmp_decode.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace mb::images {
namespace {

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitfields = 3;
constexpr std::uint32_t kAlphaBitfields = 6;
constexpr std::size_t kFileHeader = 14;
// The largest header parse_dib_header accepts; probe_bmp sizes its read by it.
constexpr std::size_t kLargestHeader = 124;

// Little-endian reads without a bounds check: callers make sure the bytes exist first.
std::uint16_t u16(ByteView b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
std::uint32_t u32(ByteView b, std::size_t at) {
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

Error bmp_error(std::string const& what) { return {"BMP decoding error: " + what}; }

// One channel of a bit-field pixel scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint64_t max = 0;
  explicit Channel(std::uint32_t m) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      // The largest value the channel can hold, at least 1 for a non-zero mask, so the division
      // below never meets zero.
      max = m >> shift;
    }
  }
  std::uint8_t operator()(std::uint32_t pixel, std::uint8_t absent) const {
    if (mask == 0) return absent;
    std::uint64_t const v = (pixel & mask) >> shift;
    // Rounds to nearest. With mask 0x7c00, max is 31 and a stored 16 gives (16 * 255 + 15) / 31 =
    // 132. The arithmetic is 64-bit because a wide mask times 255 overflows 32 bits.
    return std::uint8_t((v * 255 + max / 2) / max);
  }
};

struct Palette {
  ByteView dib;
  DibHeader const* header;
  // Indices past the palette are black, as most readers show them.
  void put(std::uint32_t index, std::uint8_t* px) const {
    if (index >= header->colours) {
      px[0] = px[1] = px[2] = 0;
    } else {
      // The read stays in bounds because decode_dib has already checked that the whole palette
      // lies inside the DIB. Entries are stored blue, green, red.
      std::size_t const at = header->palette_offset + std::size_t{index} * header->palette_entry;
      px[0] = dib[at + 2];
      px[1] = dib[at + 1];
      px[2] = dib[at];
    }
    px[3] = 255;
  }
};

std::uint8_t* row_of(PixelBuffer& out, DibHeader const& h, std::uint32_t stored_row) {
  // Needs stored_row below the height, or the subtraction wraps. In a bottom-up image 10 rows
  // high, stored row 0 is output row 9.
  std::uint32_t const row = h.top_down ? stored_row : h.height - 1 - stored_row;
  return out.data() + std::size_t{row} * h.width * 4;
}

// Run-length data: rows bottom-up, pixels a run leaves out stay transparent.
Result<void> decode_rle(ByteView data, DibHeader const& h, Palette const& palette, PixelBuffer& out) {
  bool const four = h.compression == kRle4;
  std::uint64_t x = 0, y = 0;
  std::size_t at = 0;
  auto put = [&](std::uint32_t index) {
    // Pixels outside the image are dropped, but x still advances: a run past the right edge does
    // not wrap to the next row, only an end-of-line or delta code moves y.
    if (x < h.width && y < h.height) palette.put(index, row_of(out, h, std::uint32_t(y)) + x * 4);
    ++x;
  };
  // Each pass consumes at least two bytes, so the loop ends. The end-of-bitmap code may be missing
  // once y has reached the height; before that, running out of data is an error.
  while (y < h.height) {
    if (at + 2 > data.size()) return unexpected(bmp_error("run-length data ends early"));
    std::uint8_t const count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      // A 4-bit run alternates the two halves of its byte: count 3 with value 0x12 draws 1, 2, 1.
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (at + 2 > data.size()) return unexpected(bmp_error("run-length data ends early"));
      // A delta moves only right and down, relative to the current position; the pixels it skips
      // keep the zeros decode_dib filled in.
      x += data[at];
      y += data[at + 1];
      at += 2;
    } else {  // absolute run of `value` pixels, padded to 16 bits
      // In 4-bit data a run of 5 pixels takes 3 bytes, and the position then moves on by 4. Only
      // the 3 are required here; if the padding byte is missing, the check at the top of the loop
      // reports it.
      std::size_t const bytes = four ? (value + 1u) / 2 : value;
      if (at + bytes > data.size()) return unexpected(bmp_error("run-length data ends early"));
      for (unsigned i = 0; i < value; ++i) {
        std::uint8_t const b = data[at + (four ? i / 2 : i)];
        put(four ? (i % 2 == 0 ? b >> 4 : b & 15) : b);
      }
      at += (bytes + 1) & ~std::size_t{1};
    }
  }
  return {};
}

}  // namespace

Result<DibHeader> parse_dib_header(ByteView dib, DibKind kind) {
  if (dib.size() < 4) return unexpected(bmp_error("header ends early"));
  DibHeader h;
  h.header_size = u32(dib, 0);
  std::int64_t width = 0, height = 0;
  // The 12-byte header has unsigned 16-bit dimensions, so it can't describe a top-down image, and
  // its palette entries have three bytes.
  if (h.header_size == 12) {
    if (dib.size() < 12) return unexpected(bmp_error("header ends early"));
    width = u16(dib, 4);
    height = u16(dib, 6);
    h.bits = u16(dib, 10);
    h.palette_entry = 3;
  } else if (h.header_size == 40 || h.header_size == 52 || h.header_size == 56 || h.header_size == 108 ||
             h.header_size == 124) {
    if (dib.size() < h.header_size) return unexpected(bmp_error("header ends early"));
    // The casts restore the sign: a negative height marks rows stored top-down.
    width = std::int32_t(u32(dib, 4));
    height = std::int32_t(u32(dib, 8));
    h.bits = u16(dib, 14);
    h.compression = u32(dib, 16);
    h.colours = u32(dib, 32);
  } else {
    return unexpected(bmp_error("unsupported header size " + std::to_string(h.header_size)));
  }
  if (width < 0) return unexpected(bmp_error("negative width"));
  if (kind == DibKind::icon) {
    // An icon stores the colour rows and the mask rows as one height.
    if (height < 0) return unexpected(bmp_error("top-down icon"));
    // A 32-pixel-high icon stores 64 here.
    height /= 2;
  }
  if (height < 0) {
    if (height == std::numeric_limits<std::int32_t>::min()) return unexpected(bmp_error("invalid height"));
    height = -height;
    h.top_down = true;
  }
  h.width = std::uint32_t(width);
  h.height = std::uint32_t(height);

  switch (h.bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return unexpected(bmp_error("unsupported bit depth " + std::to_string(h.bits)));
  }
  // Where the palette starts, moved on below if masks come between it and the header.
  std::uint64_t after = h.header_size;
  switch (h.compression) {
    case kRgb:
      if (h.bits == 16) {
        h.masks[0] = 0x7c00, h.masks[1] = 0x03e0, h.masks[2] = 0x001f;
      } else if (h.bits == 32) {
        h.masks[0] = 0xff0000, h.masks[1] = 0xff00, h.masks[2] = 0xff;
        // Icons keep alpha in the fourth byte; files leave it unused.
        if (kind == DibKind::icon) h.masks[3] = 0xff000000, h.has_alpha_mask = true;
      }
      break;
    case kRle8:
    case kRle4:
      // The decoder picks its pixel size from the compression alone, so the depth has to agree
      // with it.
      if ((h.compression == kRle8 && h.bits != 8) || (h.compression == kRle4 && h.bits != 4))
        return unexpected(bmp_error("run-length coding does not match the bit depth"));
      if (h.top_down) return unexpected(bmp_error("top-down run-length bitmap"));
      break;
    case kBitfields:
    case kAlphaBitfields: {
      if (h.bits != 16 && h.bits != 32) return unexpected(bmp_error("bit fields need 16 or 32 bits per pixel"));
      if (h.header_size == 12) return unexpected(bmp_error("bit fields in a core header"));
      int const count = h.compression == kAlphaBitfields || h.header_size >= 56 ? 4 : 3;
      // Masks follow a 40-byte header and sit inside the larger ones.
      std::uint64_t const at = 40;
      // Three masks after a 40-byte header move the palette to offset 52; larger headers already
      // count theirs in header_size.
      if (h.header_size == 40) after += std::uint64_t(count) * 4;
      if (dib.size() < at + std::uint64_t(count) * 4) return unexpected(bmp_error("bit fields end early"));
      for (int i = 0; i < count; ++i) h.masks[i] = u32(dib, at + std::size_t(i) * 4);
      // A fourth mask of zero means no alpha: the pixels come out opaque, and an icon falls back
      // to its mask.
      h.has_alpha_mask = count == 4 && h.masks[3] != 0;
      break;
    }
    default:
      return unexpected(bmp_error("unsupported compression " + std::to_string(h.compression)));
  }
  if (h.bits <= 8) {
    std::uint32_t const full = 1u << h.bits;
    // Zero stands for a full palette, 256 entries at 8 bits. Larger counts are cut to that, as no
    // index can reach further.
    if (h.colours == 0 || h.colours > full) h.colours = full;
  } else {
    // A palette beside true-colour pixels is only a hint; it is skipped.
    if (h.colours > 65536) return unexpected(bmp_error("palette too large"));
  }
  h.palette_offset = after;
  // With a 12-byte header and 256 colours, this is 12 + 256 * 3 = 780.
  h.after_palette = after + std::uint64_t{h.colours} * h.palette_entry;
  return h;
}

DecodeResult decode_dib(ByteView dib, DibHeader const& h, std::uint64_t pixels, DibKind kind,
                        DecodeLimits const& limits) {
  if (h.width == 0 || h.height == 0) return unexpected(bmp_error("empty image"));
  // Palette lookups rely on this check. Deeper images never read the palette, so theirs may be cut
  // short.
  if (h.bits <= 8 && h.after_palette > dib.size()) return unexpected(bmp_error("palette ends early"));
  auto allocated = allocate_output(h.width, h.height, limits);
  if (!allocated) return unexpected(std::move(allocated).error());
  PixelBuffer& out = *allocated;
  if (pixels > dib.size()) return unexpected(bmp_error("pixel data offset beyond the end"));
  ByteView const data(dib.data() + pixels, dib.size() - pixels);
  Palette const palette{dib, &h};

  // Rows are padded to four bytes: three 24-bit pixels take 9 bytes and are stored in 12.
  std::uint64_t const row_bytes = (std::uint64_t{h.width} * h.bits + 31) / 32 * 4;
  if (h.compression == kRle8 || h.compression == kRle4) {
    // Run-length data may leave pixels unwritten, and these must read as transparent.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    MB_TRY(decode_rle(data, h, palette, out));
  } else {
    // This one check covers every row, so the loops below index without further tests.
    if (row_bytes * h.height > data.size()) return unexpected(bmp_error("pixel data ends early"));
    Channel const red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
    for (std::uint32_t r = 0; r < h.height; ++r) {
      std::uint8_t const* in = data.data() + r * row_bytes;
      std::uint8_t* px = row_of(out, h, r);
      for (std::uint32_t c = 0; c < h.width; ++c, px += 4) {
        switch (h.bits) {
          case 1:
            // The leftmost pixel sits in the highest bit of its byte.
            palette.put((in[c / 8] >> (7 - c % 8)) & 1, px);
            break;
          case 4:
            palette.put((in[c / 2] >> (c % 2 == 0 ? 4 : 0)) & 15, px);
            break;
          case 8:
            palette.put(in[c], px);
            break;
          case 24:
            px[0] = in[c * 3 + 2], px[1] = in[c * 3 + 1], px[2] = in[c * 3], px[3] = 255;
            break;
          default: {
            std::uint32_t const value =
                h.bits == 16 ? u16(ByteView(in, row_bytes), c * 2) : u32(ByteView(in, row_bytes), c * 4);
            // The second argument stands in for a channel without a mask: 0 for colours, 255 for
            // alpha.
            px[0] = red(value, 0), px[1] = green(value, 0), px[2] = blue(value, 0), px[3] = alpha(value, 255);
          }
        }
      }
    }
  }

  if (kind == DibKind::icon) {
    // The 1-bit mask after the colour rows marks transparent pixels. An icon
    // whose alpha channel is all zero relies on the mask instead.
    bool use_mask = !h.has_alpha_mask;
    if (!use_mask) {
      use_mask = true;
      // Stops at the first non-zero alpha, which is enough to trust the alpha channel and ignore
      // the mask.
      for (std::size_t i = 3; i < out.size() && use_mask; i += 4) use_mask = out[i] == 0;
      if (use_mask)
        for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    }
    std::uint64_t const mask_row = (std::uint64_t{h.width} + 31) / 32 * 4;
    // Counted from the start of the pixel data, as mask_row is padded like the colour rows: a
    // 48-pixel-wide mask row takes 8 bytes, not 6.
    std::uint64_t const mask_at = row_bytes * h.height;
    // A mask that is absent or cut short is not an error; the icon then keeps the alpha it has.
    if (use_mask && mask_at + mask_row * h.height <= data.size()) {
      for (std::uint32_t r = 0; r < h.height; ++r) {
        std::uint8_t const* in = data.data() + mask_at + r * mask_row;
        std::uint8_t* px = row_of(out, h, r);
        for (std::uint32_t c = 0; c < h.width; ++c)
          if ((in[c / 8] >> (7 - c % 8)) & 1) std::fill_n(px + c * 4, 4, 0);
      }
    }
  }
  return DecodedImage{std::move(out), h.width, h.height};
}

ProbeResult probe_bmp(ImageStream& stream, DecodeLimits const&) {
  std::uint8_t head[kFileHeader + kLargestHeader];
  // Files shorter than the 138-byte buffer are fine, provided the header they declare fits in what
  // was read.
  auto got = read_up_to(stream, head, sizeof head);
  if (!got) return unexpected(std::move(got).error());
  if (*got < kFileHeader) return unexpected(bmp_error("file header ends early"));
  auto header = parse_dib_header(ByteView(head + kFileHeader, *got - kFileHeader), DibKind::file);
  if (!header) return unexpected(std::move(header).error());
  // Nothing past the header is checked, and a zero width or height is reported as it stands;
  // decode_dib is what refuses it.
  return Dimensions{header->width, header->height};
}

DecodeResult decode_bmp(ByteView bytes, DecodeLimits const& limits) {
  if (bytes.size() < kFileHeader) return unexpected(bmp_error("file header ends early"));
  ByteView const dib(bytes.data() + kFileHeader, bytes.size() - kFileHeader);
  auto header = parse_dib_header(dib, DibKind::file);
  if (!header) return unexpected(std::move(header).error());
  std::uint32_t const offset = u32(bytes, 10);
  // Applies to paletted images only, since deeper ones skip their palette and pixel data may start
  // before its declared end.
  if (offset < kFileHeader + header->after_palette && header->bits <= 8)
    return unexpected(bmp_error("pixel data overlaps the palette"));
  // Also keeps the subtraction below from wrapping. With a 40-byte header the smallest offset is
  // 54, which becomes 40 within the DIB.
  if (offset < kFileHeader + header->header_size) return unexpected(bmp_error("pixel data overlaps the header"));
  return decode_dib(dib, *header, offset - kFileHeader, DibKind::file, limits);
}

}  // namespace mb::images
