// Decoders must accept only text that re-encodes to itself (after adding
// the padding for the padding-optional form), and every encoding decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);

  if (auto strict = mb::base64_decode(text); strict && mb::base64_encode(*strict) != text) std::abort();
  if (auto loose = mb::base64_decode_padding_optional(text)) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    if (mb::base64_encode(*loose) != padded) std::abort();
  }
  if (mb::base64_decode(mb::base64_encode(text)) != std::string(text)) std::abort();
  return 0;
}
