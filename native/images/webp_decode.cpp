// WebP through libwebp; an animated file yields its first frame composed on
// the canvas. libwebp takes no allocator, so its large buffers are counted
// by their known sizes before decoding starts.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "images/decoders.h"

namespace mb::images {
namespace {

// The most bytes the probe will buffer while looking for the image header: 128 MiB.
constexpr std::size_t kProbeCap = 134'217'728;

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP decoding error: out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP decoding error: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "WebP decoding error: bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP decoding error: unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP decoding error: suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP decoding error: user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP decoding error: not enough data";
    case VP8_STATUS_OK:
      break;
  }
  return "WebP decoding error";
}

// Bytes libwebp holds beside our output buffer: the animation decoder keeps
// two canvases, the lossless decoder one ARGB plane.
std::uint64_t working_bytes(WebPBitstreamFeatures const& features) {
  // Widened to 64 bits before multiplying, so large dimensions cannot wrap. An animated 1000 x 500
  // canvas has a plane of 2,000,000 bytes and counts as 4,000,000.
  std::uint64_t const plane = std::uint64_t(features.width) * std::uint64_t(features.height) * 4;
  if (features.has_animation) return 2 * plane;
  if (features.format == 2) return plane;
  return 0;
}

struct AnimDecoderDelete {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

}  // namespace

ProbeResult probe_webp(ImageStream& stream, DecodeLimits const&) {
  // The header is short, but chunks may precede the image data: read more
  // until the features are known.
  std::vector<std::uint8_t> head;
  // Each round asks for four times as much, 64, 256, 1024 and so on up to the cap. Bytes already
  // read stay in head, because WebPGetFeatures needs the file from its first byte on every try.
  std::size_t want = 64;
  while (true) {
    std::size_t const had = head.size();
    head.resize(want);
    auto got = read_up_to(stream, head.data() + had, want - had);
    if (!got) return unexpected(std::move(got).error());
    // Trimmed to what was really read, so the parser never sees filler bytes and the size test
    // below can tell that the stream fell short.
    head.resize(had + *got);
    WebPBitstreamFeatures features;
    VP8StatusCode const status = WebPGetFeatures(head.data(), head.size(), &features);
    if (status == VP8_STATUS_OK) return Dimensions{std::uint32_t(features.width), std::uint32_t(features.height)};
    // Reading on helps only if the parser asked for more data, the last read was complete and the
    // cap is not reached. Otherwise the parser's own status becomes the error.
    if (status != VP8_STATUS_NOT_ENOUGH_DATA || head.size() < want || want >= kProbeCap)
      return unexpected(Error{status_text(status)});
    want = std::min(want * 4, kProbeCap);
  }
}

DecodeResult decode_webp(ByteView bytes, DecodeLimits const& limits) {
  WebPBitstreamFeatures features;
  VP8StatusCode const status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return unexpected(Error{status_text(status)});
  auto const width = std::uint32_t(features.width);
  auto const height = std::uint32_t(features.height);
  auto out = allocate_output(width, height, limits);
  if (!out) return unexpected(std::move(out).error());
  // Output and working buffers exist at the same time, so their sum is held against the limit,
  // before any pixel is decoded. Landing exactly on the limit is allowed.
  if (out->size() + working_bytes(features) > limits.max_alloc) return unexpected(Error{kMemoryLimitText});

  if (!features.has_animation) {
    // A WebP canvas is at most 2^24 pixels wide, so the stride in bytes fits an int.
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), out->data(), out->size(), int(width * 4)) == nullptr)
      return unexpected(Error{"WebP decoding error: the image data could not be decoded"});
    return DecodedImage{std::move(*out), width, height};
  }

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return unexpected(Error{"WebP decoding error: version mismatch"});
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // This only points at the caller's bytes, which have to stay alive as long as the decoder does.
  WebPData const data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder(WebPAnimDecoderNew(&data, &options));
  if (decoder == nullptr) return unexpected(Error{"WebP decoding error: invalid animation"});
  WebPAnimInfo info;
  // The output was sized from the bitstream features, while the frame has the size of the
  // animation canvas. The two must agree, or the copy below could read past the frame.
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != width || info.canvas_height != height)
    return unexpected(Error{"WebP decoding error: invalid animation"});
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr)
    return unexpected(Error{"WebP decoding error: the first frame could not be decoded"});
  // The frame lies in the decoder's own canvas and goes away with it on return, so the pixels are
  // copied out.
  std::memcpy(out->data(), frame, out->size());
  return DecodedImage{std::move(*out), width, height};
}

}  // namespace mb::images
