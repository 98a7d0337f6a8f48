#include "core/base64.h"

#include <array>
#include <cstdint>

namespace mb {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kValue = make_table();

// Decodes text without any "=": full quads plus a final group of 2 or 3
// characters whose unused low bits must be zero.
std::optional<std::string> decode_unpadded(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = kValue[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Left-over bits (2 or 4) belong to no byte; a canonical encoder zeroes them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Splits off a padding of "=" or "==" that makes the text a whole quad.
std::optional<std::string_view> strip_padding(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view data = text.substr(0, text.size() - pad);
  // The padding must be exactly what the data's length calls for.
  std::size_t expected = data.size() % 4 == 0 ? 0 : 4 - data.size() % 4;
  if (pad != expected) return std::nullopt;
  return data;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  append_base64(bytes, out);
  return out;
}

void append_base64(ByteView bytes, std::string& out) {
  // Written by index into a pre-sized buffer: image replies run to tens of MiB.
  std::size_t const start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(n >> 6) & 63];
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto data = strip_padding(text);
  if (!data) return std::nullopt;
  return decode_unpadded(*data);
}

std::optional<std::string> base64_decode_padding_optional(std::string_view text) {
  if (text.size() % 4 == 0) return base64_decode(text);
  return decode_unpadded(text);
}

}  // namespace mb
