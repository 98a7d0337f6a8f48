/*
 * Resizes 8-bit RGBA images in two passes, first across each source row and then down the columns,
 * on premultiplied floats so that transparent pixels lend no colour to their neighbours.
 * resize_view picks the path. When the height shrinks or stays, RowResizer adds each source row to
 * the target rows it touches; when it grows, target rows are built one by one from a queue of
 * resampled source rows. Both paths share the weight tables and finish_row, which divides the
 * alpha back out. RowResizer needs its rows in order from the top, and finish() comes after done()
 * holds.
 */
#include "images/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <utility>

namespace mb::images {
namespace {

// One premultiplied pixel. Vector lanes are channels, so every sum keeps the
// scalar order of its taps; only pixels and channels run side by side.
typedef float Pixel __attribute__((vector_size(16)));
// Has the same four lanes as Pixel, which __builtin_convertvector requires to turn bytes into
// floats lane by lane.
typedef std::uint8_t Bytes4 __attribute__((vector_size(4)));
using Row = std::vector<Pixel>;

// Weight at distance x from the filter's centre: a triangle for good, a cubic reaching 2 for
// better, a windowed sinc reaching 3 for best. The last two dip below zero, so sums can overshoot
// 0..255. For better, 0.5 gives (0.75 - 2.5) * 0.25 + 1 = 0.5625 and 1.5 gives -0.0625; a centre
// halfway between pixels thus has four taps that add up to 1.
double filter_weight(ResizeQuality quality, double x) {
  double const t = std::fabs(x);
  switch (quality) {
    case ResizeQuality::good:
      return std::max(1.0 - t, 0.0);
    case ResizeQuality::better:
      if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
      if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
      return 0.0;
    case ResizeQuality::best: {
      if (x == 0.0) return 1.0;
      // At whole distances the sine of a rounded multiple of pi is tiny but not zero, so an exact
      // 0 is returned. Zero itself is handled above because p * p would be a zero divisor.
      if (t >= 3.0 || t == std::floor(t)) return 0.0;
      double const p = std::numbers::pi * t;
      return (std::sin(p / 3.0) * (std::sin(p) * 3.0)) / (p * p);
    }
  }
  return 0.0;
}

// One horizontal target pixel: its taps summed in order.
Pixel resample_one(Pixel const* source, float const* weights, WeightEntry e) {
  Pixel const* taps = source + e.start;
  float const* w = weights + e.offset;
  Pixel sum = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::uint32_t k = 0; k < e.count; ++k) sum += w[k] * taps[k];
  return sum;
}

// Premultiplies one source row (source.size() pixels of 8-bit RGBA) and
// resamples it horizontally.
void premultiply_rgba(std::uint8_t const* first, WeightTable const& table, Row& source, Pixel* out) {
  std::uint32_t const width = static_cast<std::uint32_t>(source.size());
  // Every pixel to float first, in a loop simple enough to vectorise; then
  // only the pixels that are not opaque are premultiplied. For an opaque one
  // v * 255 is exact and divides back to v, so skipping it changes no bit.
  std::uint8_t const* px = first;
  for (std::uint32_t c = 0; c < width; ++c, px += 4) {
    Bytes4 bytes;
    std::memcpy(&bytes, px, sizeof bytes);
    source[c] = __builtin_convertvector(bytes, Pixel);
  }
  px = first;
  for (std::uint32_t c = 0; c < width; ++c, px += 4) {
    if (px[3] == 255) continue;
    float const a = px[3];
    // A colour value of 200 under alpha 51 becomes 200 * 51 / 255 = 40.
    Pixel const factor = {a, a, a, 255.0f};
    source[c] = source[c] * factor / 255.0f;  // alpha lane: A * 255 / 255 == A exactly
  }
  float const* weights = table.weights.data();
  std::size_t const n = table.entries.size();
  std::size_t j = 0;
  // Four target pixels at once: each sum still adds its taps in order, but
  // four independent chains keep the adder busy. Neighbours' tap counts
  // differ by one or so; each chain finishes its own tail alone.
  for (; j + 4 <= n; j += 4) {
    WeightEntry const* e = table.entries.data() + j;
    // The shared loop may run only as far as the shortest of the four. With counts 5, 6, 5 and 6
    // it adds five taps to each sum, and the tail loop adds the sixth to the second and fourth.
    std::uint32_t const common = std::min(std::min(e[0].count, e[1].count), std::min(e[2].count, e[3].count));
    Pixel const* t[4];
    float const* w[4];
    for (int i = 0; i < 4; ++i) {
      t[i] = source.data() + e[i].start;
      w[i] = weights + e[i].offset;
    }
    Pixel s0 = {0.0f, 0.0f, 0.0f, 0.0f}, s1 = s0, s2 = s0, s3 = s0;
    for (std::uint32_t k = 0; k < common; ++k) {
      s0 += w[0][k] * t[0][k];
      s1 += w[1][k] * t[1][k];
      s2 += w[2][k] * t[2][k];
      s3 += w[3][k] * t[3][k];
    }
    Pixel sums[4] = {s0, s1, s2, s3};
    for (int i = 0; i < 4; ++i) {
      for (std::uint32_t k = common; k < e[i].count; ++k) sums[i] += w[i][k] * t[i][k];
      out[j + i] = sums[i];
    }
  }
  for (; j < n; ++j) out[j] = resample_one(source.data(), weights, table.entries[j]);
}

void accumulate(Pixel* sum, Pixel const* row, float weight, std::size_t n) {
  for (std::size_t p = 0; p < n; ++p) sum[p] += weight * row[p];
}

// Turns premultiplied sums back into straight 8-bit RGBA. Alpha is clamped because negative filter
// weights can push it outside 0..255, and a pixel whose alpha rounds to 0 is written as four zero
// bytes instead of keeping a meaningless colour.
void finish_row(Pixel const* sums, std::size_t n, std::uint8_t* out) {
  for (std::size_t p = 0; p < n; ++p, out += 4) {
    float const alpha = sums[p][3];
    float const a = std::roundf(std::min(std::max(alpha, 0.0f), 255.0f));
    if (a == 0.0f) {
      std::memset(out, 0, 4);
      continue;
    }
    // The divisor is the unclamped alpha, since colour overshoots along with it: a colour sum of
    // 260 over alpha 260 gives 255. Alpha that did not round to 0 is at least 0.5, so the division
    // cannot blow up.
    float const d = std::max(alpha, 0.5f);
    for (int ch = 0; ch < 3; ++ch) {
      float const scaled = sums[p][ch] * 255.0f;
      out[ch] = static_cast<std::uint8_t>(std::min(std::max(std::roundf(scaled / d), 0.0f), 255.0f));
    }
    out[3] = static_cast<std::uint8_t>(a);
  }
}

// The row counts from the top of the view, not of the underlying image. The stride is in bytes,
// while x is in pixels and so is multiplied by 4.
std::uint8_t const* source_row(ImageView const& view, std::uint32_t row) {
  return view.pixels.data() + (view.y + row) * view.stride + view.x * 4;
}

}  // namespace

// Row buffers are reused instead of allocated per row.
class RowPool {
 public:
  explicit RowPool(std::size_t width) : width_(width) {}
  // A recycled row still holds its last contents. Callers that add into the row must pass true;
  // false is for callers that overwrite every pixel. A newly made row is zeroed either way.
  Row take(bool zero) {
    if (free_.empty()) return Row(width_);
    Row row = std::move(free_.back());
    free_.pop_back();
    if (zero) std::fill(row.begin(), row.end(), Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    return row;
  }
  void give(Row row) { free_.push_back(std::move(row)); }

 private:
  std::size_t width_;
  std::vector<Row> free_;
};

namespace {

// Enlarging the height: target rows in order, with a queue of the
// horizontally resampled source rows that the current one needs.
void resize_rows_in_target_order(ImageView const& view, WeightTable const& horizontal,
                                 WeightTable const& vertical, std::uint32_t width, std::uint8_t* out) {
  std::size_t const out_stride = std::size_t{width} * 4;
  Row source(view.width);
  Row sums(width);
  RowPool pool(width);
  std::deque<Row> queue;
  std::uint32_t first = 0;  // source row at the queue's front
  for (std::size_t i = 0; i < vertical.entries.size(); ++i) {
    WeightEntry const e = vertical.entries[i];
    // The queue holds consecutive source rows beginning at first. If the window starts before the
    // front or beyond the end, nothing in it can be kept in sequence, so it is emptied and
    // restarted; otherwise the loop below would pop from an empty queue.
    if (e.start < first || e.start > first + queue.size()) {
      while (!queue.empty()) {
        pool.give(std::move(queue.front()));
        queue.pop_front();
      }
      first = e.start;
    }
    // With rows 3 to 6 queued and a window of four starting at 4, row 3 is recycled, 4 to 6 stay
    // and only row 7 is resampled. Afterwards first equals e.start, so queue[k] matches weight k.
    while (first < e.start) {
      pool.give(std::move(queue.front()));
      queue.pop_front();
      ++first;
    }
    while (queue.size() < e.count) {
      Row row = pool.take(false);
      premultiply_rgba(source_row(view, first + static_cast<std::uint32_t>(queue.size())), horizontal, source,
                       row.data());
      queue.push_back(std::move(row));
    }
    std::fill(sums.begin(), sums.end(), Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (std::uint32_t k = 0; k < e.count; ++k)
      accumulate(sums.data(), queue[k].data(), vertical.weights[e.offset + k], width);
    finish_row(sums.data(), width, out + i * out_stride);
  }
}

}  // namespace

std::uint32_t filter_support(ResizeQuality quality) {
  switch (quality) {
    case ResizeQuality::good:
      return 1;
    case ResizeQuality::better:
      return 2;
    case ResizeQuality::best:
      return 3;
  }
  return 3;
}

// Builds, for each target position, the range of source positions it draws on and their weights.
// Shrinking 4 to 2 with good gives ratio 2 and support 2; target 0 has its centre at 1.0 and
// covers sources 0 to 2, with raw weights 0.75, 0.75 and 0.25, each then divided by 1.75.
WeightTable resample_weights(std::uint32_t src, std::uint32_t dst, ResizeQuality quality) {
  WeightTable table;
  table.entries.reserve(dst);
  double const ratio = double(src) / double(dst);
  // When shrinking, the filter is stretched by the ratio so that it spans the source pixels merged
  // into one target; when enlarging, it keeps its natural width.
  double const scale = std::max(ratio, 1.0);
  double const support = filter_support(quality) * scale;
  std::vector<double> taps;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double const center = (i + 0.5) * ratio;
    double const left = std::max(std::floor(center - support + 0.5), 0.0);
    double const right = std::min(std::floor(center + support + 0.5), double(src));
    taps.clear();
    double sum = 0.0;
    for (double j = left; j < right; j += 1.0) {
      double const w = filter_weight(quality, ((j + 0.5) - center) / scale);
      taps.push_back(w);
      sum += w;
    }
    WeightEntry entry;
    // With no taps, or taps that cancel out, dividing by the sum would fail. The source pixel
    // under the centre is then used alone with weight 1, which also keeps every count at 1 or
    // more.
    if (taps.empty() || std::fabs(sum) < 0.000000001) {
      entry.start = static_cast<std::uint32_t>(std::min(std::max(std::floor(center), 0.0), double(src - 1)));
      taps.assign(1, 1.0);
      sum = 1.0;
    } else {
      entry.start = static_cast<std::uint32_t>(left);
    }
    entry.count = static_cast<std::uint32_t>(taps.size());
    entry.offset = static_cast<std::uint32_t>(table.weights.size());
    // Dividing by the sum keeps flat colours flat, even at the borders where part of the filter
    // was cut off.
    for (double w : taps) table.weights.push_back(static_cast<float>(w / sum));
    table.entries.push_back(entry);
  }
  return table;
}

// Every source row is visited once and added into each open target row
// whose range holds it.
RowResizer::RowResizer(std::uint32_t from_width, std::uint32_t from_height, std::uint32_t width,
                       std::uint32_t height, ResizeQuality quality)
    : horizontal_(resample_weights(from_width, width, quality)),
      vertical_(resample_weights(from_height, height, quality)),
      width_(width),
      height_(height),
      by_start_(vertical_.entries.size()),
      source_(from_width),
      resampled_(width),
      pool_(std::make_unique<RowPool>(width)),
      out_(std::size_t{width} * height * 4) {
  // add_row opens target rows by walking this order with next_, so it must be sorted by first
  // source row.
  for (std::uint32_t i = 0; i < by_start_.size(); ++i) by_start_[i] = i;
  std::stable_sort(by_start_.begin(), by_start_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return vertical_.entries[a].start < vertical_.entries[b].start;
  });
}

RowResizer::~RowResizer() = default;

bool RowResizer::done() const { return next_ == by_start_.size() && open_.empty(); }

void RowResizer::add_row(std::uint8_t const* rgba) {
  std::uint32_t const r = row_++;
  if (done()) return;
  // The equality test works because starts are visited in ascending order and row_ rises by one
  // per call. Skipping a source row would leave next_ stuck on the target that starts there.
  while (next_ < by_start_.size() && vertical_.entries[by_start_[next_]].start == r) {
    open_.push_back(Open{by_start_[next_], pool_->take(true)});
    ++next_;
  }
  if (open_.empty()) return;
  premultiply_rgba(rgba, horizontal_, source_, resampled_.data());
  std::size_t const out_stride = std::size_t{width_} * 4;
  for (std::size_t o = 0; o < open_.size();) {
    WeightEntry const e = vertical_.entries[open_[o].target];
    // r - e.start is this source row's place among the target's taps.
    accumulate(open_[o].sums.data(), resampled_.data(), vertical_.weights[e.offset + (r - e.start)], width_);
    // A window starting at 5 with count 3 closes at row 7. Erasing moves the next open row into
    // slot o, so o advances only in the other branch.
    if (r == e.start + e.count - 1) {
      finish_row(open_[o].sums.data(), width_, out_.data() + open_[o].target * out_stride);
      pool_->give(std::move(open_[o].sums));
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(o));
    } else {
      ++o;
    }
  }
}

ImageView RowResizer::finish() && { return contiguous_view(std::move(out_), width_, height_); }

ImageView resize_view(ImageView const& view, std::uint32_t width, std::uint32_t height, ResizeQuality quality) {
  // Only the height decides the path; the width may grow or shrink on either. Stopping at done()
  // leaves out source rows that no target needs.
  if (height <= view.height) {
    RowResizer resizer(view.width, view.height, width, height, quality);
    for (std::uint32_t r = 0; r < view.height && !resizer.done(); ++r) resizer.add_row(source_row(view, r));
    return std::move(resizer).finish();
  }
  WeightTable const horizontal = resample_weights(view.width, width, quality);
  WeightTable const vertical = resample_weights(view.height, height, quality);
  PixelBuffer out(std::size_t{width} * height * 4);
  resize_rows_in_target_order(view, horizontal, vertical, width, out.data());
  return contiguous_view(std::move(out), width, height);
}

}  // namespace mb::images
