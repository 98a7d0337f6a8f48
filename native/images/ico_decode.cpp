// ICO files: a directory of entries, each a PNG file or a headerless DIB.
// The largest entry is used (then the deepest colour, then the first).
#include <cstring>

#include "images/bmp_decode.h"
#include "images/decoders.h"

namespace mb::images {
namespace {

constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kEntrySize = 16;
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

Error ico_error(std::string const& what) { return {"ICO decoding error: " + what}; }

struct Entry {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Little-endian, built byte by byte, so neither the pointer's alignment nor the host's byte order
// matters.
std::uint32_t u32(std::uint8_t const* b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// Reads the directory from the stream and picks the entry to decode.
Result<Entry> choose_entry(ImageStream& stream, std::uint64_t total) {
  std::uint8_t head[kDirectoryHeader];
  auto got = read_up_to(stream, head, sizeof head);
  if (!got) return unexpected(std::move(got).error());
  if (*got < sizeof head) return unexpected(ico_error("header ends early"));
  // A 16-bit count, so the directory buffer allocated below is at most 65535 * 16 = 1,048,560
  // bytes, whatever the file claims.
  std::uint32_t const count = head[4] | head[5] << 8;
  if (count == 0) return unexpected(ico_error("no entries"));
  std::vector<std::uint8_t> directory(std::size_t{count} * kEntrySize);
  got = read_up_to(stream, directory.data(), directory.size());
  if (!got) return unexpected(std::move(got).error());
  if (*got < directory.size()) return unexpected(ico_error("directory ends early"));

  Entry best;
  std::uint64_t best_area = 0;
  std::uint32_t best_bits = 0;
  bool found = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t const* e = directory.data() + std::size_t{i} * kEntrySize;
    // A side is stored in one byte, in which 0 stands for 256.
    std::uint64_t const w = e[0] == 0 ? 256 : e[0];
    std::uint64_t const h = e[1] == 0 ? 256 : e[1];
    std::uint32_t const bits = e[6] | e[7] << 8;
    // The file stores the size (at 8) before the offset (at 12), the reverse of Entry's member
    // order.
    Entry const entry{u32(e + 12), u32(e + 8)};
    // The sum is taken in 64 bits, so a large offset plus size cannot wrap back into range. A bad
    // entry is passed over, and the file fails only if no entry is left. decode_ico relies on this
    // check when it builds its view.
    if (std::uint64_t{entry.offset} + entry.size > total || entry.size == 0) continue;
    // Strict comparisons keep the earlier of two equal entries. Of 16x16 at 32 bits, 32x32 at 8
    // bits and 32x32 at 32 bits, the third wins: area decides first, depth only between equal
    // areas.
    if (!found || w * h > best_area || (w * h == best_area && bits > best_bits)) {
      best = entry, best_area = w * h, best_bits = bits, found = true;
    }
  }
  if (!found) return unexpected(ico_error("no entry lies within the file"));
  return best;
}

bool is_png(ByteView bytes) { return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0; }

// A stream over one entry of the file.
class WindowStream final : public ImageStream {
 public:
  // Borrows the inner stream and does not move it, so seek(0) has to come before the first read.
  WindowStream(ImageStream& inner, std::uint64_t start, std::uint64_t size)
      : inner_(inner), start_(start), size_(size) {}
  Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) override {
    if (at_ >= size_) return std::size_t{0};
    // Clipped to what is left of the entry, so a reader sees the entry's end as the end of the
    // stream and never runs into the next entry's bytes.
    auto got = inner_.read(buffer, std::min<std::uint64_t>(size, size_ - at_));
    if (got) at_ += *got;
    return got;
  }
  Result<void> seek(std::uint64_t position) override {
    at_ = position;
    return inner_.seek(start_ + position);
  }
  std::uint64_t position() const override { return at_; }
  std::uint64_t size() const override { return size_; }

 private:
  ImageStream& inner_;
  std::uint64_t start_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

}  // namespace

ProbeResult probe_ico(ImageStream& stream, DecodeLimits const& limits) {
  // The directory is read from the stream's current position, so the stream must stand at the
  // start of the file.
  auto entry = choose_entry(stream, stream.size());
  if (!entry) return unexpected(std::move(entry).error());
  WindowStream window(stream, entry->offset, entry->size);
  MB_TRY(window.seek(0));
  std::uint8_t head[124];
  // An entry shorter than the buffer is no error here: the view below covers just the bytes that
  // were read.
  auto got = read_up_to(window, head, sizeof head);
  if (!got) return unexpected(std::move(got).error());
  ByteView const bytes(head, *got);
  if (is_png(bytes)) {
    // The signature check has consumed the first bytes, and the PNG probe needs them again.
    MB_TRY(window.seek(0));
    return probe_png(window, limits);
  }
  auto header = parse_dib_header(bytes, DibKind::icon);
  if (!header) return unexpected(std::move(header).error());
  return Dimensions{header->width, header->height};
}

DecodeResult decode_ico(ByteView bytes, DecodeLimits const& limits) {
  MemoryStream stream(bytes);
  auto entry = choose_entry(stream, bytes.size());
  if (!entry) return unexpected(std::move(entry).error());
  // Within bounds because choose_entry was given bytes.size() as the total.
  ByteView const data(bytes.data() + entry->offset, entry->size);
  if (is_png(data)) return decode_png(data, limits);
  auto header = parse_dib_header(data, DibKind::icon);
  if (!header) return unexpected(std::move(header).error());
  // An icon's DIB has no file header to say where its pixels start, so they are taken to follow
  // the palette directly.
  return decode_dib(data, *header, header->after_palette, DibKind::icon, limits);
}

}  // namespace mb::images
