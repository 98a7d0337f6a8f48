// The BMP decoder on untrusted bytes: probe and full decode.
#include <cstddef>
#include <cstdint>

#include "images/decoders.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  mb::ByteView const bytes(data, size);
  mb::images::MemoryStream stream(bytes);
  (void)mb::images::probe_bmp(stream, mb::images::DecodeLimits{});
  // Small limits keep each run fast; the arithmetic is the same.
  mb::images::DecodeLimits const limits{1024, 1024, 16u << 20};
  auto decoded = mb::images::decode_bmp(bytes, limits);
  if (decoded && decoded->rgba.size() != std::size_t{decoded->width} * decoded->height * 4) __builtin_trap();
  return 0;
}
