/*
 * Encodes RGBA pixels as PNG in memory, dropping the alpha channel when every pixel is opaque.
 * libpng hands its output to write_capped, which stops the run once the cap would be passed.
 * Errors leave libpng by longjmp into run_encoder, which returns false, and encode_png then builds
 * the message from what the callbacks left in the shared CappedBuffer.
 */
#include "images/png_encode.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>

namespace mb::images {
namespace {

struct CappedBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t cap = 0;
  bool exceeded = false;
  std::string error;
};

void write_capped(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<CappedBuffer*>(png_get_io_ptr(png));
  // The stored size never passes cap, so this subtraction cannot wrap, whereas adding length to
  // the size could. png_error does not return, so the oversized chunk is not appended.
  if (length > out->cap - out->bytes.size()) {
    out->exceeded = true;
    png_error(png, "Encoded image too large");
  }
  out->bytes.insert(out->bytes.end(), data, data + length);
}

void flush_nothing(png_structp) {}

// libpng requires an error handler not to return, so the text is saved before the jump.
void record_error(png_structp png, png_const_charp message) {
  auto* out = static_cast<CappedBuffer*>(png_get_error_ptr(png));
  out->error = message;
  png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  WriteStruct() = default;
  WriteStruct(WriteStruct const&) = delete;
  WriteStruct& operator=(WriteStruct const&) = delete;
  ~WriteStruct() {
    if (png != nullptr) png_destroy_write_struct(&png, &info);
  }
};

// All of libpng's work happens here, between setjmp and its longjmp target;
// nothing with a destructor lives in this frame.
bool run_encoder(png_structp png, png_infop info, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                 int colour_type, std::size_t row_bytes) {
  // A second return from setjmp means record_error jumped here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (std::uint32_t r = 0; r < height; ++r) png_write_row(png, pixels + std::size_t{r} * row_bytes);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(PixelBuffer& rgba, std::uint32_t width,
                                             std::uint32_t height, std::size_t cap) {
  std::size_t const pixels = std::size_t{width} * height;
  bool opaque = true;
  // The scan stops at the first pixel that is not fully opaque.
  for (std::size_t i = 0; i < pixels && opaque; ++i) opaque = rgba[i * 4 + 3] == 255;
  int colour_type = PNG_COLOR_TYPE_RGBA;
  std::size_t channels = 4;
  if (opaque) {
    // Packs in place, changing the caller's buffer. Going forward is what makes this work: the
    // target never lies ahead of its source, so pixel 2 moves from bytes 8-10 to 6-8 and no unread
    // pixel is overwritten.
    for (std::size_t i = 0; i < pixels; ++i) {
      rgba[i * 3] = rgba[i * 4];
      rgba[i * 3 + 1] = rgba[i * 4 + 1];
      rgba[i * 3 + 2] = rgba[i * 4 + 2];
    }
    rgba.resize(pixels * 3);
    colour_type = PNG_COLOR_TYPE_RGB;
    channels = 3;
  }

  CappedBuffer out;
  out.cap = cap;
  WriteStruct writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, record_error, ignore_warning);
  if (writer.png != nullptr) writer.info = png_create_info_struct(writer.png);
  // info also stays null when png could not be created, so one test covers both failures.
  if (writer.info == nullptr) return unexpected(Error{"PNG encoder could not be created"});
  png_set_write_fn(writer.png, &out, write_capped, flush_nothing);
  // libpng's default 1,000,000-pixel side limit applies to writing too; the
  // decoder's memory budget already bounds what reaches here.
  png_set_user_limits(writer.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  if (!run_encoder(writer.png, writer.info, rgba.data(), width, height, colour_type,
                   std::size_t{width} * channels)) {
    if (out.exceeded) return unexpected(Error{"Encoded image exceeds output limit"});
    return unexpected(Error{"PNG encoding failed: " + out.error});
  }
  // bytes is a member, so without the explicit move the return would copy the whole encoded image.
  return std::move(out.bytes);
}

}  // namespace mb::images
