// image_fixture KIND WIDTH HEIGHT OUT
// KIND: jpeg, jpeg-grey, webp-lossy, webp-lossless, webp-animated.
// Pixels: red = x * 255 / (w - 1), green = y * 255 / (h - 1), blue 64,
// alpha 255 except in webp-lossless, where it is (x + y) % 256. The
// animation's first frame is that pattern, its second plain black.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <webp/encode.h>
#include <webp/mux.h>

#include "support/jpeg_encode.h"

namespace {

// Returns RGBA rows from top to bottom with no padding, so the stride is w * 4 bytes. The colour
// ramps reach both ends: with w = 3, red is 0, 127 and 255.
std::vector<unsigned char> pattern(int w, int h, bool alpha) {
  // Widening w first makes the whole product std::size_t, so it does not overflow int.
  std::vector<unsigned char> px(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(std::size_t(y) * w + x) * 4];
      // A single column or row has no ramp, and its w - 1 or h - 1 would divide by zero.
      p[0] = static_cast<unsigned char>(w > 1 ? x * 255 / (w - 1) : 0);
      p[1] = static_cast<unsigned char>(h > 1 ? y * 255 / (h - 1) : 0);
      p[2] = 64;
      p[3] = static_cast<unsigned char>(alpha ? (x + y) % 256 : 255);
    }
  return px;
}

bool write_file(char const* path, unsigned char const* data, std::size_t size) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool const ok = std::fwrite(data, 1, size, f) == size;
  // fclose comes first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may reach the disk only here.
  return std::fclose(f) == 0 && ok;
}

bool write_jpeg(char const* path, int w, int h, bool grey) {
  std::vector<unsigned char> const px = pattern(w, h, false);
  auto const bytes = mb::testing::encode_jpeg(px.data(), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                              mb::testing::JpegPixels::rgba, 95, grey);
  return write_file(path, bytes.data(), bytes.size());
}

// lossless also selects the varying alpha, so the lossy file is opaque.
bool write_webp(char const* path, int w, int h, bool lossless) {
  std::vector<unsigned char> px = pattern(w, h, lossless);
  unsigned char* out = nullptr;
  std::size_t size = lossless ? WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out)
                              : WebPEncodeRGBA(px.data(), w, h, w * 4, 90, &out);
  // The encoders return size 0 on failure. Otherwise out is libwebp's buffer, which WebPFree has
  // to release whether or not the write succeeded.
  bool const ok = size > 0 && write_file(path, out, size);
  WebPFree(out);
  return ok;
}

bool write_animation(char const* path, int w, int h) {
  WebPAnimEncoderOptions options;
  if (!WebPAnimEncoderOptionsInit(&options)) return false;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(w, h, &options);
  std::vector<unsigned char> frames[2] = {pattern(w, h, false), std::vector<unsigned char>(std::size_t(w) * h * 4)};
  // The zeroed second frame is transparent, so setting bytes 3, 7, 11 and so on to 255 makes it
  // opaque black.
  for (std::size_t i = 3; i < frames[1].size(); i += 4) frames[1][i] = 255;
  int timestamp = 0;
  for (auto& frame : frames) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Set before the import, which uses it to choose between ARGB and YUV storage. ARGB keeps the
    // exact colours for lossless coding.
    picture.use_argb = 1;
    picture.width = w;
    picture.height = h;
    WebPPictureImportRGBA(&picture, frame.data(), w * 4);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame marks the end of the animation. The frames start at 0 and 100 ms and this call
  // passes 200, so the second also lasts 100 ms.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  bool ok = WebPAnimEncoderAssemble(encoder, &data) && write_file(path, data.bytes, data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: image_fixture KIND WIDTH HEIGHT OUT\n");
    return 2;
  }
  std::string const kind = argv[1];
  int const w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  // Stays false for an unknown KIND, which therefore ends with the same message and status 1 as a
  // failed write.
  bool ok = false;
  if (kind == "jpeg" || kind == "jpeg-grey") ok = write_jpeg(argv[4], w, h, kind == "jpeg-grey");
  else if (kind == "webp-lossy" || kind == "webp-lossless") ok = write_webp(argv[4], w, h, kind == "webp-lossless");
  else if (kind == "webp-animated") ok = write_animation(argv[4], w, h);
  if (!ok) std::fprintf(stderr, "image_fixture: could not write %s\n", argv[4]);
  return ok ? 0 : 1;
}
