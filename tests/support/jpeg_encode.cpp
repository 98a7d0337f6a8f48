/*
 * Compresses a pixel buffer to JPEG bytes by taking libjpeg through its required order: error
 * handler, create, destination, image description, defaults, start, rows, finish, destroy.
 */
#include "support/jpeg_encode.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// jpeglib.h expects size_t and FILE to be declared before it.
#include <jpeglib.h>

namespace mb::testing {

std::vector<std::uint8_t> encode_jpeg(std::uint8_t const* pixels, std::uint32_t width, std::uint32_t height,
                                      JpegPixels layout, int quality, bool grey) {
  int const components = layout == JpegPixels::rgb ? 3 : 4;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  // Set before jpeg_create_compress, which can already report errors; the standard handler prints
  // the message and exits the process.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = layout == JpegPixels::rgba ? JCS_EXT_RGBA : layout == JpegPixels::rgb ? JCS_RGB : JCS_CMYK;
  // Picks the file's colour space from in_color_space, so that field must be set before this call
  // and the grey override after it.
  jpeg_set_defaults(&cinfo);
  if (grey) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    // libjpeg's rows are not const, but it only reads them.
    JSAMPROW row = const_cast<std::uint8_t*>(pixels) + std::size_t{cinfo.next_scanline} * width * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> bytes(out, out + size);
  // The library allocated this buffer with malloc, and destroying cinfo does not release it.
  std::free(out);
  return bytes;
}

}  // namespace mb::testing
