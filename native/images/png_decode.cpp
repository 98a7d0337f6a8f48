// PNG through libpng: every allocation of the library is counted against
// the decoder's budget, and libpng's own 1,000,000-pixel side limit is
// lifted (our limits are the probe's size and 40 megapixels); its chunk
// count and chunk size limits stay. Ancillary chunks the helper never uses
// are skipped without being read into memory, so time follows the pixels.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "images/decoders.h"

namespace mb::images {
namespace {

struct Budget {
  std::uint64_t remaining = 0;
  bool exhausted = false;
};

struct Session {
  ImageStream* stream = nullptr;
  Budget budget;
  std::string error;
  std::string stream_error;
};

// Each block carries its size in front so that freeing returns it.
constexpr std::size_t kHeader = 16;

png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* session = static_cast<Session*>(png_get_mem_ptr(png));
  std::uint64_t const needed = std::uint64_t{size} + kHeader;
  if (needed > session->budget.remaining) {
    session->budget.exhausted = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(needed));
  if (block == nullptr) return nullptr;
  session->budget.remaining -= needed;
  std::memcpy(block, &needed, sizeof needed);
  return block + kHeader;
}

void budget_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  std::uint64_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (png != nullptr) static_cast<Session*>(png_get_mem_ptr(png))->budget.remaining += size;
  std::free(block);
}

void on_error(png_structp png, png_const_charp message) {
  static_cast<Session*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_stream(png_structp png, png_bytep data, png_size_t length) {
  auto* session = static_cast<Session*>(png_get_io_ptr(png));
  auto got = read_up_to(*session->stream, data, length);
  if (!got) {
    session->stream_error = std::move(got).error().message;
    png_error(png, "Read error");
  }
  if (*got != length) png_error(png, "Read error: file truncated");
}

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ReadStruct() = default;
  ReadStruct(ReadStruct const&) = delete;
  ReadStruct& operator=(ReadStruct const&) = delete;
  ~ReadStruct() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
  }
};

// libpng's part of the work; it longjmps back here on failure, so this frame
// holds nothing with a destructor.
bool read_header(png_structp png, png_infop info, Dimensions* size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  size->width = png_get_image_width(png, info);
  size->height = png_get_image_height(png, info);
  return true;
}

// Sets up conversion to 8-bit RGBA and reads every row (every pass when
// interlaced) straight into `out`.
bool read_pixels(png_structp png, png_infop info, std::uint8_t* out, std::uint32_t width, std::uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  int const colour = png_get_color_type(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  int const passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) png_error(png, "unexpected row layout");
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t r = 0; r < height; ++r) png_read_row(png, out + std::size_t{r} * width * 4, nullptr);
  png_read_end(png, nullptr);
  return true;
}

Error failure(Session const& session) {
  if (session.budget.exhausted) return {kMemoryLimitText};
  if (!session.stream_error.empty()) return {session.stream_error};
  return {"PNG decoding error: " + session.error};
}

bool open_reader(ReadStruct& reader, Session& session) {
  reader.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &session, on_error, on_warning, &session,
                                        budget_malloc, budget_free);
  if (reader.png == nullptr) return false;
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return false;
  png_set_read_fn(reader.png, &session, read_stream);
  png_set_user_limits(reader.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Every ancillary chunk but tRNS (the only one the conversion reads) is
  // skipped unread: kept, libpng inflates compressed text and profiles and
  // copies its whole sPLT list for each new sPLT, so a small file could cost
  // gigabytes or quadratic time. A negative count covers all known chunks
  // but the critical ones and tRNS, and unknown ones too.
  png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  return true;
}

}  // namespace

ProbeResult probe_png(ImageStream& stream, DecodeLimits const& limits) {
  Session session;
  session.stream = &stream;
  session.budget.remaining = limits.max_alloc;
  ReadStruct reader;
  if (!open_reader(reader, session)) return unexpected(Error{kMemoryLimitText});
  Dimensions size;
  if (!read_header(reader.png, reader.info, &size)) return unexpected(failure(session));
  return size;
}

DecodeResult decode_png(ByteView bytes, DecodeLimits const& limits) {
  MemoryStream stream(bytes);
  Session session;
  session.stream = &stream;
  ReadStruct reader;
  Dimensions size;
  session.budget.remaining = limits.max_alloc;
  if (!open_reader(reader, session)) return unexpected(Error{kMemoryLimitText});
  if (!read_header(reader.png, reader.info, &size)) return unexpected(failure(session));
  // The output buffer is counted first; libpng gets what remains.
  auto out = allocate_output(size.width, size.height, limits);
  if (!out) return unexpected(std::move(out).error());
  std::uint64_t const used = limits.max_alloc - session.budget.remaining;
  if (out->size() + used > limits.max_alloc) return unexpected(Error{kMemoryLimitText});
  session.budget.remaining -= out->size();
  if (!read_pixels(reader.png, reader.info, out->data(), size.width, size.height))
    return unexpected(failure(session));
  return DecodedImage{std::move(*out), size.width, size.height};
}

}  // namespace mb::images
