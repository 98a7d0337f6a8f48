// Build step: compresses the startup page's files with Brotli and writes a C++
// source holding them in a perfect-hash table keyed by "/<file name>".
//
//   generate_asset_table OUTPUT.cpp FILE...

#include <brotli/encode.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/siphash128.h"

namespace {

struct Row {
  std::string key;
  std::string name;
  std::string bytes;
  std::string stored;
};

struct Hashes {
  std::uint32_t g, f1, f2;
};

Hashes hashes_of(std::uint64_t hash_key, std::string const& key) {
  mb::Hash128 h = mb::siphash13_128(0, hash_key, mb::ByteView(key));
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Placement {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> disps;
  std::vector<std::size_t> slot_of;  // row -> slot
};

// One displacement pair per bucket so every key lands on a slot of its own.
std::optional<Placement> try_place(std::uint64_t hash_key, std::vector<Row> const& rows, std::size_t buckets) {
  std::size_t const n = rows.size();
  std::vector<Hashes> hashes;
  for (auto const& row : rows) hashes.push_back(hashes_of(hash_key, row.key));
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  Placement placement{hash_key, std::vector<std::pair<std::uint32_t, std::uint32_t>>(buckets), std::vector<std::size_t>(n)};
  std::vector<bool> taken(n, false);
  for (std::size_t bucket : order) {
    bool placed = members[bucket].empty();
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::size_t> slots;
        bool ok = true;
        for (std::size_t i : members[bucket]) {
          std::uint32_t const index = d2 + hashes[i].f1 * d1 + hashes[i].f2;
          std::size_t const slot = index % n;
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(slot);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) {
          taken[slots[k]] = true;
          placement.slot_of[members[bucket][k]] = slots[k];
        }
        placement.disps[bucket] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return placement;
}

std::string byte_array(std::string const& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  return out.str();
}

std::optional<std::string> read_file(std::filesystem::path const& path) {
  auto fd = mb::open_file(path.string(), O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = mb::read_whole(fd->get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> brotli(std::string const& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<std::uint8_t const*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: generate_asset_table OUTPUT.cpp FILE...\n");
    return 2;
  }
  std::vector<Row> rows;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path const path(argv[i]);
    auto bytes = read_file(path);
    if (!bytes) {
      std::fprintf(stderr, "generate_asset_table: cannot read %s\n", argv[i]);
      return 1;
    }
    auto stored = brotli(*bytes);
    if (!stored) {
      std::fprintf(stderr, "generate_asset_table: cannot compress %s\n", argv[i]);
      return 1;
    }
    rows.push_back({"/" + path.filename().string(), path.filename().string(), std::move(*bytes), std::move(*stored)});
  }

  std::size_t const buckets = (rows.size() + 4) / 5;
  std::uint64_t seed = 0x6d6172726f776261ULL;  // fixed, so builds are reproducible
  std::optional<Placement> placement;
  for (int attempt = 0; attempt < 100000 && !placement; ++attempt) placement = try_place(splitmix64(seed), rows, buckets);
  if (!placement) {
    std::fprintf(stderr, "generate_asset_table: no perfect hash found\n");
    return 1;
  }

  std::vector<std::size_t> row_at(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) row_at[placement->slot_of[i]] = i;

  std::ostringstream out;
  out << "// Generated by generate_asset_table from the startup page's files. Do not edit.\n"
      << "#include \"context/embedded_assets.h\"\n\nnamespace mb::context {\nnamespace {\n\n";
  for (std::size_t slot = 0; slot < rows.size(); ++slot) {
    out << "constexpr std::uint8_t kRow" << slot << "[] = {" << byte_array(rows[row_at[slot]].stored) << "\n};\n";
  }
  out << "\nconstexpr EmbeddedAsset kRows[] = {\n";
  for (std::size_t slot = 0; slot < rows.size(); ++slot) {
    out << "    {\"" << rows[row_at[slot]].key << "\", kRow" << slot << "},\n";
  }
  out << "};\n\nconstexpr Displacement kDisps[] = {\n";
  for (auto [d1, d2] : placement->disps) out << "    {" << d1 << "u, " << d2 << "u},\n";
  out << "};\n\nconstexpr ContentSecurityHash kScriptHashes[] = {\n";
  for (char const* script : {"startup-stars.js", "text-menu.js"}) {
    for (auto const& row : rows) {
      if (row.name != script) continue;
      auto digest = mb::sha256(mb::ByteView(row.bytes));
      out << "    {HashKind::script, \"'sha256-" << mb::base64_encode(mb::ByteView(digest)) << "'\"},\n";
    }
  }
  out << "};\n\n}  // namespace\n\nEmbeddedAssetTable embedded_startup_assets() {\n"
      << "  return EmbeddedAssetTable(PhfMap<EmbeddedAsset>{0x" << std::hex << placement->hash_key << std::dec
      << "ULL, kDisps, kRows},\n"
      << "                            kScriptHashes, PhfMap<PageHashes>{});\n}\n\n}  // namespace mb::context\n";

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) {
    std::fprintf(stderr, "generate_asset_table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
