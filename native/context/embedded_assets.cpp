/*
 * Turns a path into file bytes in two steps: a perfect hash names the one row that could hold the
 * key, then that row's Brotli stream is inflated into a fresh vector. The hash gives some row for
 * unknown keys too, so the map's find compares the stored path before fetch decodes anything.
 * Lookups change nothing in the table and need no earlier call.
 */
#include "context/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "core/siphash128.h"

namespace mb::context {

std::optional<std::size_t> phf_index(std::uint64_t hash_key, std::span<Displacement const> disps,
                                     std::size_t row_count, std::string_view key) {
  // Both sizes are divisors below, so a default-constructed map ends here and simply finds
  // nothing.
  if (disps.empty() || row_count == 0) return std::nullopt;
  Hash128 const hash = siphash13_128(0, hash_key, ByteView(key));
  auto const g = static_cast<std::uint32_t>(hash.h1 >> 32);
  auto const f1 = static_cast<std::uint32_t>(hash.h1);
  auto const f2 = static_cast<std::uint32_t>(hash.h2);
  Displacement const d = disps[g % disps.size()];
  // The table generator searches for d1 and d2 with this same 32-bit formula, so the two must
  // change together. With 8 rows, d1 = 2, d2 = 3, f1 = 5 and f2 = 1 give 14, hence row 6.
  std::uint32_t const index = d.d2 + f1 * d.d1 + f2;  // wraps, as intended
  return index % row_count;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<std::uint8_t const> stored) {
  constexpr std::size_t kStep = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::uint8_t chunk[kStep];
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  std::uint8_t const* next_in = stored.data();
  for (;;) {
    // Refilled only once the last slice is used up; while output is pending, the unread input
    // carries over. 5000 stored bytes go in as 4096, then 904.
    if (avail_in == 0 && offset < stored.size()) {
      next_in = stored.data() + offset;
      avail_in = std::min(kStep, stored.size() - offset);
      offset += avail_in;
    }
    std::size_t avail_out = kStep;
    std::uint8_t* next_out = chunk;
    BrotliDecoderResult const result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Kept before the result is looked at, because the call that reports success can also deliver
    // the last bytes.
    out.insert(out.end(), chunk, chunk + (kStep - avail_out));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream are not part of one complete stream.
        if (avail_in != 0 || offset != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset == stored.size()) return std::nullopt;  // cut short
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::fetch(std::string_view key) const {
  EmbeddedAsset const* row = rows_.find(key);
  if (!row) return std::nullopt;
  return brotli_decode(row->stored);
}

std::vector<ContentSecurityHash> EmbeddedAssetTable::security_hashes(std::string_view page_key) const {
  // The script hashes go to every page; an unknown page_key adds nothing to them.
  std::vector<ContentSecurityHash> hashes(script_hashes_.begin(), script_hashes_.end());
  if (PageHashes const* page = pages_.find(page_key)) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  return hashes;
}

}  // namespace mb::context
