/*
 * Turns a JSON list of crops and resizes into checked operations, and replays such a list on
 * decoded pixels. Parsing carries a running size, cw by ch, along the list: an operation is
 * checked against the size its predecessors leave and then replaces it, so order matters. Applying
 * repeats none of these checks and needs a list parsed for the very size of its view. A crop
 * merely moves the view's window; compact_crop moves the bytes.
 */
#include "images/image_operations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace mb::images {
namespace {

constexpr double kMaxSide = 4'294'967'295.0;
constexpr std::uint64_t kMaxResizedPixels = 40'000'000;


// An absent or null quality means best; a value that is not one of the three strings is an error.
Result<ResizeQuality, Error> parse_quality(json::Value const* value) {
  if (value == nullptr || value->is_null()) return ResizeQuality::best;
  if (auto const* text = value->as_string()) {
    if (*text == "good") return ResizeQuality::good;
    if (*text == "better") return ResizeQuality::better;
    if (*text == "best") return ResizeQuality::best;
  }
  return unexpected(Error{"Invalid resize quality"});
}

// A computed side: halves round away from zero, below 1 becomes 1.
std::optional<std::uint32_t> computed_side(double value) {
  double const rounded = std::round(value);
  // Written as a negation so that NaN is refused too. The cast below would be undefined for a
  // value outside the 32-bit range.
  if (!(rounded <= kMaxSide)) return std::nullopt;
  return static_cast<std::uint32_t>(std::max(rounded, 1.0));
}

// cw and ch must be nonzero on entry, as the aspect divides by them; a successful resize or crop
// leaves them nonzero. They are updated only once every check has passed.
Result<ImageOperation, Error> parse_resize(json::Value const& op, std::uint32_t& cw, std::uint32_t& ch) {
  auto quality = parse_quality(op.find("quality"));
  if (!quality) return unexpected(std::move(quality).error());
  auto width = parse_dimension(op.find("width"));
  if (!width) return unexpected(std::move(width).error());
  auto height = parse_dimension(op.find("height"));
  if (!height) return unexpected(std::move(height).error());

  std::optional<std::uint32_t> w = *width, h = *height;
  double const aspect = double(cw) / double(ch);
  if (w && h) {
    if (*w == 0 || *h == 0) return unexpected(Error{"Invalid resize"});
  } else if (w) {
    if (*w == 0) return unexpected(Error{"Invalid resize"});
    // The missing side follows the running aspect, not the source's: at 400x300, a width of 200
    // gives 200 / 1.333 = 150. With both sides missing nothing is computed and the check below
    // refuses the operation.
    h = computed_side(*w / aspect);
  } else if (h) {
    if (*h == 0) return unexpected(Error{"Invalid resize"});
    w = computed_side(*h * aspect);
  }
  if (!w || !h) return unexpected(Error{"Invalid resize"});
  if (std::uint64_t{*w} * *h > kMaxResizedPixels) return unexpected(Error{"Resized image exceeds 40 megapixels"});
  // A resize to the current size is skipped when applied, so its memory is not counted.
  if ((*w != cw || *h != ch) && resize_memory_estimate(cw, ch, *w, *h, *quality) > kResizeMemoryLimit)
    return unexpected(Error{"Resize too large"});
  cw = *w;
  ch = *h;
  return ImageOperation{ImageOperation::Kind::resize, *quality, *w, *h, 0, 0};
}

Result<ImageOperation, Error> parse_crop(json::Value const& op, std::uint32_t& cw, std::uint32_t& ch) {
  std::optional<std::uint32_t> fields[4];
  char const* const names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto value = parse_dimension(op.find(names[i]));
    if (!value) return unexpected(std::move(value).error());
    fields[i] = *value;
  }
  std::uint32_t const x = fields[0].value_or(0), y = fields[1].value_or(0);
  // x and y default to 0, but both sizes are required. The sums are 64-bit: in 32 bits, x =
  // 4,294,967,295 plus a width of 2 would wrap to 1 and pass.
  if (!fields[2] || !fields[3] || *fields[2] == 0 || *fields[3] == 0 ||
      std::uint64_t{x} + *fields[2] > cw || std::uint64_t{y} + *fields[3] > ch)
    return unexpected(Error{"Invalid crop"});
  cw = *fields[2];
  ch = *fields[3];
  // cw and ch already hold the crop's own size here.
  return ImageOperation{ImageOperation::Kind::crop, ResizeQuality::best, x, y, cw, ch};
}

}  // namespace

Result<std::optional<std::uint32_t>> parse_dimension(json::Value const* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
  if (auto const* u = value->as_u64()) {
    if (*u > std::numeric_limits<std::uint32_t>::max()) return unexpected(Error{"Dimension out of range"});
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u));
  }
  // Reached by numbers that as_u64 does not yield. A whole value such as 200.0 is accepted, while
  // 1.5 and -1 are refused; the range test also keeps the cast defined.
  if (auto const d = value->number_as_double()) {
    if (std::trunc(*d) == *d && *d >= 0.0 && *d <= kMaxSide)
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*d));
    return unexpected(Error{"Dimensions must be nonnegative integers"});
  }
  return unexpected(Error{"Dimensions must be numbers"});
}

// Ratios are floored at 1, so enlarging needs no fewer taps than an unchanged size. With a support
// of 3, halving a width of 400 gives ceil(2 * 3 * 2) + 2 = 14 taps, and enlarging gives 8; neither
// may exceed the source's side. The last term counts tr + 2 rows of the new width and one of the
// source width, at 16 bytes a pixel.
std::uint64_t resize_memory_estimate(std::uint32_t cw, std::uint32_t ch, std::uint32_t w, std::uint32_t h,
                                     ResizeQuality quality) {
  double const s = filter_support(quality);
  double const rh = std::max(double(cw) / double(w), 1.0);
  double const rv = std::max(double(ch) / double(h), 1.0);
  auto const th = std::min(static_cast<std::uint64_t>(std::ceil(2.0 * s * rh)) + 2, std::uint64_t{cw});
  auto const taps_v = static_cast<std::uint64_t>(std::ceil(2.0 * s * rv)) + 2;
  auto const tv = std::min(taps_v, std::uint64_t{ch});
  auto const tr = std::min(taps_v, std::uint64_t{std::min(h, ch)});
  std::uint64_t const W = w, H = h;
  return (th * 4 + 12) * W + ((tv + W) * 4 + 12) * H + ((tr + 2) * W + cw) * 16;
}

Result<std::vector<ImageOperation>> parse_image_operations(json::Value const* operations,
                                                           std::uint32_t width, std::uint32_t height) {
  std::vector<ImageOperation> list;
  if (operations == nullptr || operations->is_null()) return list;
  auto const* items = operations->as_array();
  if (items == nullptr) return unexpected(Error{"Invalid image operations"});
  if (items->size() > kMaxOperations) return unexpected(Error{"Too many image operations"});
  std::uint32_t cw = width, ch = height;
  for (auto const& item : *items) {
    if (item.as_object() == nullptr) return unexpected(Error{"Invalid image operation"});
    auto const* type = item.find("type");
    json::String const* name = type ? type->as_string() : nullptr;
    // Starts as the error, so a type that is missing, not a string or unrecognised ends in the
    // same refusal.
    Result<ImageOperation, Error> op = unexpected(Error{"Unknown image operation"});
    if (name != nullptr && *name == "resize")
      op = parse_resize(item, cw, ch);
    else if (name != nullptr && *name == "crop")
      op = parse_crop(item, cw, ch);
    if (!op) return unexpected(std::move(op).error());
    list.push_back(*op);
  }
  return list;
}

ImageView apply_image_operations(ImageView view, std::span<ImageOperation const> operations) {
  for (auto const& op : operations) {
    if (op.kind == ImageOperation::Kind::crop) {
      // Offsets add to the view's own, because a crop is relative to what the earlier operations
      // left.
      view.x += op.first;
      view.y += op.second;
      view.width = op.third;
      view.height = op.fourth;
    } else if (op.first != view.width || op.second != view.height) {
      view = resize_view(view, op.first, op.second, op.quality);
    }
  }
  return view;
}

// With a stride of 400 bytes, a crop at 10,5 with a width of 20 has rows of 80 bytes: row 0 moves
// from 5 * 400 + 40 = 2040 to 0, row 1 from 2440 to 80.
PixelBuffer compact_crop(ImageView view) {
  std::size_t const row = std::size_t{view.width} * 4;
  std::size_t const total = row * view.height;
  if (view.contiguous()) {
    view.pixels.resize(total);
    return std::move(view.pixels);
  }
  // Row r moves to r * row; its source is never before that, so memmove
  // front to back never overwrites a row not yet moved.
  for (std::uint32_t r = 0; r < view.height; ++r)
    std::memmove(view.pixels.data() + r * row, view.pixels.data() + (view.y + r) * view.stride + view.x * 4, row);
  view.pixels.resize(total);
  view.pixels.shrink_to_fit();
  return std::move(view.pixels);
}

}  // namespace mb::images
