/*
 * Answers a page's address with bytes from the embedded table. serve_app_asset reduces the address
 * to a decoded path, tries a short list of keys made from it, and types the first hit by its
 * extension. Keys start with a slash, which key_of ensures.
 */
#include <array>
#include <optional>
#include <utility>

#include "context/embedded_assets.h"
#include "core/hex.h"
#include "core/utf8_error.h"

namespace mb::context {
namespace {

std::string_view strip_origin(std::string_view origin) {
  if (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// The path that keys are formed from: no query or fragment, no origin, no
// trailing slash, percent-decoded, and "index.html" for the root.
std::string request_path(std::string_view address, std::string_view origin) {
  // Cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?x" after the
  // origin becomes "a?b".
  if (auto cut = address.find_first_of("?#"); cut != std::string_view::npos) address = address.substr(0, cut);
  origin = strip_origin(origin);
  std::string_view path;
  // An address outside the origin leaves the path empty and so ends up as index.html.
  if (address.starts_with(origin)) path = address.substr(origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

std::string key_of(std::string path) {
  if (!path.starts_with('/')) path.insert(0, 1, '/');
  return path;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed escape is copied as it stands. "%41" gives 4 * 16 + 1 = 65, an "A". The output
    // is not decoded again, so "%2541" ends as "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"html", "text/html"},
      {"webp", "image/webp"},
      {"json", "application/json"},
      {"woff2", "font/woff2"},
  }};
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  // A leading dot belongs to the name, and the comparison below is case-sensitive: ".css" and
  // "a.CSS" both get the general type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view const ext = name.substr(dot + 1);
  for (auto const& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

AssetResponse serve_app_asset(EmbeddedAssetTable const& table, std::string_view address,
                              std::string_view origin) {
  std::string const path = request_path(address, origin);
  // For "docs" the keys are /docs, /docs.html, /docs/index.html and /index.html. The last one
  // makes an unknown path answer 200 with the index page, so the error below is reached only when
  // that key is not found either.
  for (std::string key : {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"),
                          key_of("index.html")}) {
    if (auto bytes = table.fetch(key)) {
      return {200, std::string(content_type_for_path(key)), std::move(*bytes)};
    }
  }
  std::string const text = "asset not found: " + key_of(path);
  return {500, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace mb::context
