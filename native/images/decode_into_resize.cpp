/*
 * Folds the leading crops of an operation list into one window and feeds the decoder's rows inside
 * that window to a resizer. Without a row decoder or a suitable resize it decodes the whole image
 * and reports zero operations applied. The caller must therefore carry on with the list from
 * `applied`, whichever path ran.
 */
#include "images/decode_into_resize.h"

#include <optional>

#include "images/image_decode.h"
#include "images/image_formats.h"
#include "images/resample.h"

namespace mb::images {
namespace {

// The crops folded into one window, and the resize after them.
struct Plan {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  ImageOperation resize;
  std::size_t applied = 0;
};

// Crops are relative to the window before them, so offsets add up while the size is replaced: a
// crop at 10,20 and then one at 5,5 of 50x40 give the window 15,25 of 50x40. A list without a
// resize yields nothing.
std::optional<Plan> plan(Dimensions probed, std::span<ImageOperation const> operations) {
  Plan p{0, 0, probed.width, probed.height, {}, 0};
  for (ImageOperation const& op : operations) {
    ++p.applied;
    if (op.kind == ImageOperation::Kind::crop) {
      p.x += op.first;
      p.y += op.second;
      p.width = op.third;
      p.height = op.fourth;
      continue;
    }
    // An unchanged size is no resize; an enlarged height needs rows again.
    if ((op.first == p.width && op.second == p.height) || op.second > p.height) return std::nullopt;
    p.resize = op;
    return p;
  }
  return std::nullopt;
}

}  // namespace

Result<StartedImage> decode_into_resize(ByteView bytes, Dimensions probed, std::span<ImageOperation const> operations) {
  MemoryStream stream(bytes);
  auto const format = guess_image_format(stream);
  auto const p = plan(probed, operations);
  if (!format || (*format)->decode_rows == nullptr || !p) {
    auto view = decode_with_limits(bytes, probed);
    if (!view) return unexpected(std::move(view).error());
    return StartedImage{std::move(*view), 0};
  }
  RowResizer resizer(p->width, p->height, p->resize.first, p->resize.second, p->resize.quality);
  std::uint32_t row = 0;
  DecodeLimits const limits{probed.width, probed.height, kDecoderAllocationLimit};
  auto const decoded = (*format)->decode_rows(bytes, limits, [&](std::uint8_t const* rgba) {
    // The test against p->y comes first, so the unsigned subtraction cannot wrap for rows above
    // the window.
    if (row >= p->y && row - p->y < p->height && !resizer.done()) resizer.add_row(rgba + std::size_t{p->x} * 4);
    ++row;
  });
  if (!decoded) return unexpected(decoded.error());
  return StartedImage{std::move(resizer).finish(), p->applied};
}

}  // namespace mb::images
