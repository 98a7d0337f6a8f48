/*
 * Checks the table of compressed startup page files: looking them up, unpacking them, hashing
 * their scripts and answering page addresses from them. The expected content is read from the
 * source tree, so the embedded copies must be rebuilt whenever a page file changes. Some tests
 * build small tables by hand to reach states the real one does not have, such as no displacements
 * or no index page. The last test reads the header of an image in the source tree.
 */
#include "context/embedded_assets.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/base64.h"
#include "core/files.h"
#include "core/sha256.h"

namespace mb::context {
namespace {

// The count of seven is repeated in the tests, so a file added to the page has to be added here
// and there.
constexpr std::string_view kPageFiles[] = {"text-menu.js",  "index.html",        "startup-stars.js",
                                           "marrowbay-wordmark.webp", "startup.css", "startup-stars.css",
                                           "tokens.css"};
constexpr std::string_view kOrigin = "app://localhost/";

// MB_SOURCE_DIR must be set to the top of the source tree before the tests run.
std::string page_file(std::string_view name) {
  std::string path = std::string(std::getenv("MB_SOURCE_DIR")) + "/native/startup-page/" + std::string(name);
  auto fd = open_file(path, O_RDONLY);
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded here and
  // an empty text returned below.
  EXPECT_TRUE(fd) << path;
  if (!fd) return {};
  auto bytes = read_whole(fd->get());
  return bytes ? *bytes : std::string();
}

std::string text_of(std::vector<std::uint8_t> const& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> compress(std::string const& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Passed in as the room available and changed by the encoder to the length written, which is why
  // the buffer is cut to it afterwards.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<std::uint8_t const*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, FetchReturnsEveryPageFileDecoded) {
  EmbeddedAssetTable const table = embedded_startup_assets();
  for (std::string_view name : kPageFiles) {
    auto bytes = table.fetch("/" + std::string(name));
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(text_of(*bytes), page_file(name)) << name;
  }
}

TEST(EmbeddedAssets, EntriesHoldSevenCompressedRowsWithUniqueKeys) {
  EmbeddedAssetTable const table = embedded_startup_assets();
  auto const entries = table.entries();
  ASSERT_EQ(entries.size(), 7u);
  std::vector<std::string> keys;
  for (auto const& row : entries) {
    keys.emplace_back(row.path);
    auto decoded = brotli_decode(row.stored);
    ASSERT_TRUE(decoded) << row.path;
    // Table paths begin with "/", which the file names lack.
    EXPECT_EQ(text_of(*decoded), page_file(row.path.substr(1)));
  }
  // Sorting brings equal keys together, so that adjacent_find sees any duplicate.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST(EmbeddedAssets, LookupIsExactAndCaseSensitive) {
  EmbeddedAssetTable const table = embedded_startup_assets();
  for (std::string_view key : {"/INDEX.html", "index.html", "/index.htm", "/index.html ", "", "/"}) {
    EXPECT_FALSE(table.fetch(key)) << key;
  }
}

TEST(EmbeddedAssets, ScriptHashesAreStarsThenMenuForAnyPage) {
  EmbeddedAssetTable const table = embedded_startup_assets();
  auto expected = [](std::string_view name) {
    // The temporary text lives until the end of this statement, long enough for the view on it to
    // be hashed.
    auto digest = sha256(ByteView(page_file(name)));
    return "'sha256-" + base64_encode(ByteView(digest)) + "'";
  };
  // A path that is no page gets the same two hashes, so they do not depend on the page asked for.
  for (std::string_view page : {"/index.html", "/nothing"}) {
    auto hashes = table.security_hashes(page);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].kind, HashKind::script);
    EXPECT_EQ(hashes[0].text, expected("startup-stars.js"));
    EXPECT_EQ(hashes[1].text, expected("text-menu.js"));
    // Two quotes, the 7 characters of "sha256-" and 44 of base64 for 32 bytes make 53.
    EXPECT_EQ(hashes[1].text.size(), 53u);
  }
}

// The row for "/a" is there, but without displacements nothing leads to it, and the lookup must
// answer empty instead of failing.
TEST(EmbeddedAssets, MapWithoutDisplacementsFindsNothing) {
  static auto const stored = compress("hello");
  static EmbeddedAsset const rows[] = {{"/a", stored}};
  EmbeddedAssetTable const table(PhfMap<EmbeddedAsset>{0, {}, rows}, {}, {});
  EXPECT_FALSE(table.fetch("/a"));
}

TEST(EmbeddedAssets, BrokenStreamsDecodeToNothing) {
  std::string big(20000, 'x');
  // Since 7919 leaves 15 when divided by 26, the letters run a, p, e, t and so on, and repeat
  // after 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto const stored = compress(big);
  // The intact stream must decode first, so that the refusals below can only come from the damage.
  ASSERT_EQ(text_of(*brotli_decode(stored)), big);

  auto cut = stored;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(brotli_decode(cut));
  auto trailing = stored;
  // The stream itself is complete here; a single byte after its end is enough to refuse it.
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing));
  std::vector<std::uint8_t> garbage(64, 0xff);
  EXPECT_FALSE(brotli_decode(garbage));
}

// The query, the fragment and a trailing slash are dropped and escapes decoded, so %74 becomes
// "t". If no row fits, ".html" is added, and after that the index page answers. The type follows
// the file served, which is why "missing.css" comes back as text/html.
TEST(EmbeddedAssets, AddressesReachRowsWithFallbacks) {
  EmbeddedAssetTable const table = embedded_startup_assets();
  struct Case {
    std::string_view address;
    std::string_view file;
    std::string_view type;
  };
  constexpr Case kCases[] = {
      {"app://localhost/index.html", "index.html", "text/html"},
      {"app://localhost/", "index.html", "text/html"},
      {"app://localhost", "index.html", "text/html"},
      {"app://localhost/index.html?x=1#top", "index.html", "text/html"},
      {"app://localhost/index", "index.html", "text/html"},  // ".html" fallback
      {"app://localhost/INDEX.html", "index.html", "text/html"},  // case differs: index page
      {"app://localhost/missing.css", "index.html", "text/html"},
      {"app://localhost/tokens.css", "tokens.css", "text/css"},
      {"app://localhost/%74okens.css", "tokens.css", "text/css"},
      {"app://localhost/startup-stars.js?v=2", "startup-stars.js", "text/javascript"},
      {"app://localhost/text-menu.js/", "text-menu.js", "text/javascript"},
      {"app://localhost/marrowbay-wordmark.webp", "marrowbay-wordmark.webp", "image/webp"},
      {"other://host/tokens.css", "index.html", "text/html"},  // not under the origin
  };
  for (auto const& c : kCases) {
    AssetResponse const response = serve_app_asset(table, c.address, kOrigin);
    EXPECT_EQ(response.status, 200) << c.address;
    EXPECT_EQ(response.content_type, c.type) << c.address;
    EXPECT_EQ(text_of(response.body), page_file(c.file)) << c.address;
  }
}

TEST(EmbeddedAssets, TableWithoutIndexAnswers500) {
  static auto const stored = compress("body{}");
  static EmbeddedAsset const rows[] = {{"/a.css", stored}};
  // With a single row any key leads to that row, so "/b.css" is turned away only by comparing the
  // stored path.
  static Displacement const disps[] = {{0, 0}};
  EmbeddedAssetTable const table(PhfMap<EmbeddedAsset>{0, disps, rows}, {}, {});
  EXPECT_EQ(serve_app_asset(table, "app://localhost/a.css", kOrigin).status, 200);
  // There is no index page to fall back on, and this is what makes the answer 500 instead of 200.
  EXPECT_EQ(serve_app_asset(table, "app://localhost/b.css", kOrigin).status, 500);
}

TEST(EmbeddedAssets, WordmarkIsLosslessWebpWithAlphaOf720By262) {
  std::string const webp = page_file("marrowbay-wordmark.webp");
  // Byte 24 is the last one read below, so 25 bytes are needed.
  ASSERT_GE(webp.size(), 25u);
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 8), "WEBPVP8L");
  // The cast to an unsigned byte comes first, since a plain char of 0x80 or more may be negative
  // and would spoil the bits above it.
  auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(webp[i])}; };
  EXPECT_EQ(byte(20), 0x2fu);  // lossless signature
  // The four bytes are little-endian. The lowest 14 bits hold the width minus one, 719 here, the
  // next 14 the height minus one, 261, and bit 28 tells whether alpha is used.
  std::uint32_t const bits = byte(21) | byte(22) << 8 | byte(23) << 16 | byte(24) << 24;
  EXPECT_EQ((bits & 0x3fff) + 1, 720u);
  EXPECT_EQ(((bits >> 14) & 0x3fff) + 1, 262u);
  EXPECT_EQ((bits >> 28) & 1, 1u);  // alpha used
}

}  // namespace
}  // namespace mb::context
