// The startup page's files, compiled into the executable as Brotli streams
// and found through a perfect-hash map keyed by their path ("/index.html").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mb::context {

struct EmbeddedAsset {
  std::string_view path;                 // "/" + file name, the lookup key
  std::span<std::uint8_t const> stored;  // one complete Brotli stream
};

enum class HashKind { script, style };

struct ContentSecurityHash {
  HashKind kind;
  std::string_view text;  // "'sha256-<base64 of the digest>'"
};

struct PageHashes {
  std::string_view path;
  std::span<ContentSecurityHash const> hashes;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// The row index that `key` lands on (the caller still compares the path), or
// none when the map has no displacement pairs or no rows.
std::optional<std::size_t> phf_index(std::uint64_t hash_key, std::span<Displacement const> disps,
                                     std::size_t row_count, std::string_view key);

template <class Row>
struct PhfMap {
  std::uint64_t hash_key = 0;
  std::span<Displacement const> disps;
  std::span<Row const> rows;

  Row const* find(std::string_view key) const {
    auto index = phf_index(hash_key, disps, rows.size(), key);
    if (!index || rows[*index].path != key) return nullptr;
    return &rows[*index];
  }
};

// A descriptor of static data: copying it copies no file bytes.
class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable(PhfMap<EmbeddedAsset> rows, std::span<ContentSecurityHash const> script_hashes,
                     PhfMap<PageHashes> pages)
      : rows_(rows), script_hashes_(script_hashes), pages_(pages) {}

  void prepare() const {}
  // The decoded file, or none when no row matches or its stream is broken.
  std::optional<std::vector<std::uint8_t>> fetch(std::string_view key) const;
  std::span<EmbeddedAsset const> entries() const { return rows_.rows; }
  std::vector<ContentSecurityHash> security_hashes(std::string_view page_key) const;

 private:
  PhfMap<EmbeddedAsset> rows_;
  std::span<ContentSecurityHash const> script_hashes_;
  PhfMap<PageHashes> pages_;
};

// The table generated from the startup page's directory at build time.
EmbeddedAssetTable embedded_startup_assets();

// Decodes one Brotli stream in 4096-byte steps; none when it is broken or cut short.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<std::uint8_t const> stored);

// Answer for an application page address such as "<origin>/index.html?x":
// the key lookup with its ".html", "/index.html" and index-page fallbacks.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};
AssetResponse serve_app_asset(EmbeddedAssetTable const& table, std::string_view address,
                              std::string_view origin);

// "Content-Type" by the extension of a path's last component: the bytes after
// its last "." unless that dot leads the name; exact case; anything unknown
// is "application/octet-stream".
std::string_view content_type_for_path(std::string_view path);

// Percent-decodes: "%" and two hex digits of either case become that byte;
// any other "%" stays literal.
std::string percent_decode(std::string_view text);

}  // namespace mb::context
