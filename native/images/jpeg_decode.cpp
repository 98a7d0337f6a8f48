// JPEG through libjpeg-turbo. Its large buffers are limited by
// max_memory_to_use (there is no backing store, so going over is an error).
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// jpeglib.h expects size_t and FILE to be declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include "images/decoders.h"

namespace mb::images {
namespace {

constexpr int kMaxScans = 1000;  // bounds the work of a crafted progressive file
// Rows asked for at once: a whole row group of 4:2:0 data, which the library
// then writes in place instead of through its spare row.
constexpr int kRowsPerRead = 16;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

void on_message(j_common_ptr, int) {}

void limit_scans(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->is_decompressor && d->input_scan_number > kMaxScans) {
    std::snprintf(reinterpret_cast<ErrorManager*>(cinfo->err)->message, JMSG_LENGTH_MAX,
                  "too many progressive scans");
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
  }
}

// Source manager over an ImageStream, for probing files in place.
struct StreamSource {
  jpeg_source_mgr base;
  ImageStream* stream;
  std::uint8_t buffer[8192];
  char const* error;
};

void init_source(j_decompress_ptr) {}

boolean fill_input(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
  auto got = src->stream->read(src->buffer, sizeof src->buffer);
  if (!got || *got == 0) {
    // Like libjpeg's own sources: a fake end-of-image marker ends the data.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    src->base.bytes_in_buffer = 2;
  } else {
    src->base.bytes_in_buffer = *got;
  }
  src->base.next_input_byte = src->buffer;
  return TRUE;
}

void skip_input(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(src->base.bytes_in_buffer)) {
    count -= static_cast<long>(src->base.bytes_in_buffer);
    fill_input(cinfo);
  }
  src->base.next_input_byte += count;
  src->base.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void term_source(j_decompress_ptr) {}

struct Decompressor {
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  jpeg_progress_mgr progress;
  StreamSource source;
};

void set_up(Decompressor& d) {
  d.cinfo.err = jpeg_std_error(&d.errors.base);
  d.errors.base.error_exit = on_error;
  d.errors.base.emit_message = on_message;
  d.errors.message[0] = '\0';
}

bool read_header(Decompressor& d, std::uint64_t memory, ImageStream* stream, ByteView bytes, Dimensions* size) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.mem->max_memory_to_use = static_cast<long>(memory);
  d.progress.progress_monitor = limit_scans;
  d.cinfo.progress = &d.progress;
  if (stream != nullptr) {
    d.source.stream = stream;
    d.source.base.init_source = init_source;
    d.source.base.fill_input_buffer = fill_input;
    d.source.base.skip_input_data = skip_input;
    d.source.base.resync_to_restart = jpeg_resync_to_restart;
    d.source.base.term_source = term_source;
    d.source.base.bytes_in_buffer = 0;
    d.source.base.next_input_byte = nullptr;
    d.cinfo.src = &d.source.base;
  } else {
    jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  }
  jpeg_read_header(&d.cinfo, TRUE);
  size->width = d.cinfo.image_width;
  size->height = d.cinfo.image_height;
  return true;
}

bool is_cmyk(Decompressor const& d) {
  return d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
}

// Adobe writes CMYK inverted; each channel is then (255 - ink) scaled by K.
// Out of line: its loop's locals must not live in a frame that calls setjmp.
[[gnu::noinline]] void cmyk_to_rgba(std::uint8_t* px, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, px += 4) {
    unsigned const k = px[3];
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((px[c] * k + 127) / 255);
    px[3] = 255;
  }
}

// Decodes every row, kRowsPerRead at a time, into `out`: the whole image
// (`whole_image`), each row at its own place, or a block of
// min(kRowsPerRead, height) rows reused for every read. Each row read then
// goes to `consume`, which runs between library calls, never under one, so
// no jump can cross its frames.
bool read_rows(Decompressor& d, std::uint8_t* out, bool whole_image,
               FunctionRef<void(std::uint8_t const*)> consume) {
  if (setjmp(d.errors.jump)) return false;
  bool const cmyk = is_cmyk(d);
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&d.cinfo);
  std::size_t const row_bytes = std::size_t{d.cinfo.output_width} * 4;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    std::uint8_t* const first = whole_image ? out + std::size_t{d.cinfo.output_scanline} * row_bytes : out;
    JSAMPROW rows[kRowsPerRead];
    JDIMENSION const count = std::min<JDIMENSION>(kRowsPerRead, d.cinfo.output_height - d.cinfo.output_scanline);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = first + i * row_bytes;
    JDIMENSION const got = jpeg_read_scanlines(&d.cinfo, rows, count);
    if (cmyk) cmyk_to_rgba(first, got * std::size_t{d.cinfo.output_width});
    for (JDIMENSION i = 0; i < got; ++i) consume(rows[i]);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

class JpegReader {
 public:
  JpegReader() { std::memset(&d_, 0, sizeof d_); }
  JpegReader(JpegReader const&) = delete;
  JpegReader& operator=(JpegReader const&) = delete;
  ~JpegReader() { jpeg_destroy_decompress(&d_.cinfo); }
  Decompressor& get() { return d_; }
  Error error() const { return {std::string("JPEG decoding error: ") + d_.errors.message}; }

 private:
  Decompressor d_;
};

}  // namespace

ProbeResult probe_jpeg(ImageStream& stream, DecodeLimits const& limits) {
  JpegReader reader;
  set_up(reader.get());
  Dimensions size;
  if (!read_header(reader.get(), limits.max_alloc, &stream, {}, &size)) return unexpected(reader.error());
  return size;
}

DecodeResult decode_jpeg(ByteView bytes, DecodeLimits const& limits) {
  JpegReader reader;
  set_up(reader.get());
  Dimensions size;
  if (!read_header(reader.get(), limits.max_alloc, nullptr, bytes, &size)) return unexpected(reader.error());
  auto out = allocate_output(size.width, size.height, limits);
  if (!out) return unexpected(std::move(out).error());
  // What the output buffer took is no longer the library's to use.
  reader.get().cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_alloc - out->size());
  if (!read_rows(reader.get(), out->data(), true, [](std::uint8_t const*) {})) return unexpected(reader.error());
  return DecodedImage{std::move(*out), size.width, size.height};
}

Result<void> decode_jpeg_rows(ByteView bytes, DecodeLimits const& limits,
                              FunctionRef<void(std::uint8_t const* rgba)> row) {
  JpegReader reader;
  set_up(reader.get());
  Dimensions size;
  if (!read_header(reader.get(), limits.max_alloc, nullptr, bytes, &size)) return unexpected(reader.error());
  auto const held = check_output(size.width, size.height, limits);
  if (!held) return unexpected(held.error());
  if (size.width != limits.max_width || size.height != limits.max_height)
    return unexpected(Error{kDimensionsChangedText});
  reader.get().cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_alloc - *held);
  PixelBuffer block(std::size_t{size.width} * 4 * std::min<std::uint32_t>(kRowsPerRead, size.height));
  if (!read_rows(reader.get(), block.data(), false, row)) return unexpected(reader.error());
  return {};
}

}  // namespace mb::images
