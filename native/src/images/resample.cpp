/*
 * Resizes an RGBA image with a separable filter: source rows are premultiplied by alpha and
 * resampled horizontally, then summed vertically into target rows and turned back into straight
 * 8-bit RGBA. resize_view computes one weight table per axis and picks one of two row loops, which
 * differ in the rows they keep in memory. Both add the taps of a target row in ascending source
 * order, so float rounding does not depend on the loop chosen.
 */
#include "src/images/resample.h"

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
using Row = std::vector<Pixel>;

// x is the distance from the filter's center: good is a triangle, better a cubic and best a
// three-lobed Lanczos window. At x = 0.5 they give 0.5, 0.5625 and about 0.608.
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
      // At whole distances the sine is zero in theory but not in floating point, so the result is
      // set to exactly 0.
      if (t >= 3.0 || t == std::floor(t)) return 0.0;
      double const p = std::numbers::pi * t;
      return (std::sin(p / 3.0) * (std::sin(p) * 3.0)) / (p * p);
    }
  }
  return 0.0;
}

// Premultiplies one row of the view and resamples it horizontally.
void premultiply_rgba(ImageView const& view, std::uint32_t row, WeightTable const& table, Row& source,
                      Pixel* out) {
  std::uint8_t const* px = view.pixels.data() + (view.y + row) * view.stride + view.x * 4;
  for (std::uint32_t c = 0; c < view.width; ++c, px += 4) {
    float const a = px[3];
    Pixel const value = {float(px[0]), float(px[1]), float(px[2]), a};
    // Half-transparent red (255, 0, 0, 128) becomes (128, 0, 0, 128). A fully transparent pixel
    // becomes all zero, so its hidden color cannot bleed into its neighbors.
    Pixel const factor = {a, a, a, 255.0f};
    source[c] = value * factor / 255.0f;  // alpha lane: A * 255 / 255 == A exactly
  }
  float const* weights = table.weights.data();
  for (std::size_t j = 0; j < table.entries.size(); ++j) {
    WeightEntry const e = table.entries[j];
    Pixel const* taps = source.data() + e.start;
    float const* w = weights + e.offset;
    Pixel sum = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint32_t k = 0; k < e.count; ++k) sum += w[k] * taps[k];
    out[j] = sum;
  }
}

void accumulate(Pixel* sum, Pixel const* row, float weight, std::size_t n) {
  for (std::size_t p = 0; p < n; ++p) sum[p] += weight * row[p];
}

// Undoes the premultiplication: (128, 0, 0, 128) returns to (255, 0, 0, 128). The negative lobes
// of better and best can push sums below 0 or above 255, hence the clamps before the narrowing
// casts.
void finish_row(Pixel const* sums, std::size_t n, std::uint8_t* out) {
  for (std::size_t p = 0; p < n; ++p, out += 4) {
    float const alpha = sums[p][3];
    float const a = std::roundf(std::min(std::max(alpha, 0.0f), 255.0f));
    // Alpha that rounds to 0 clears the whole pixel. What passes this test has an alpha of at
    // least 0.5, so the division below never comes near zero.
    if (a == 0.0f) {
      std::memset(out, 0, 4);
      continue;
    }
    float const d = std::max(alpha, 0.5f);
    for (int ch = 0; ch < 3; ++ch) {
      float const scaled = sums[p][ch] * 255.0f;
      out[ch] = static_cast<std::uint8_t>(std::min(std::max(std::roundf(scaled / d), 0.0f), 255.0f));
    }
    out[3] = static_cast<std::uint8_t>(a);
  }
}

// Row buffers are reused instead of allocated per row.
class RowPool {
 public:
  explicit RowPool(std::size_t width) : width_(width) {}
  // A new row is zero from its construction; a reused one is cleared only on request. With zero
  // false the caller must overwrite the whole row, as premultiply_rgba does.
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

// Shrinking or keeping the height: every source row is visited once and added
// into each open target row whose range holds it.
void resize_rows_visiting_sources(ImageView const& view, WeightTable const& horizontal,
                                  WeightTable const& vertical, std::uint32_t width, std::uint8_t* out) {
  std::size_t const out_stride = std::size_t{width} * 4;
  // Target rows ordered by their first source row, so that a single forward index finds the ones
  // to open at each r.
  std::vector<std::uint32_t> by_start(vertical.entries.size());
  for (std::uint32_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(), [&](std::uint32_t a, std::uint32_t b) {
    return vertical.entries[a].start < vertical.entries[b].start;
  });

  struct Open {
    std::uint32_t target;
    Row sums;
  };
  Row source(view.width);
  Row resampled(width);
  RowPool pool(width);
  std::vector<Open> open;
  std::size_t next = 0;
  for (std::uint32_t r = 0; r < view.height && (next < by_start.size() || !open.empty()); ++r) {
    while (next < by_start.size() && vertical.entries[by_start[next]].start == r) {
      open.push_back(Open{by_start[next], pool.take(true)});
      ++next;
    }
    // A source row that no open target needs is skipped before the costly horizontal pass.
    if (open.empty()) continue;
    premultiply_rgba(view, r, horizontal, source, resampled.data());
    // o advances only when nothing is erased, since an erase moves the next open row into the same
    // slot.
    for (std::size_t o = 0; o < open.size();) {
      WeightEntry const e = vertical.entries[open[o].target];
      // With start 4 and count 3, row 5 uses the entry's second weight, and row 6 completes the
      // target.
      accumulate(open[o].sums.data(), resampled.data(), vertical.weights[e.offset + (r - e.start)], width);
      if (r == e.start + e.count - 1) {
        finish_row(open[o].sums.data(), width, out + open[o].target * out_stride);
        pool.give(std::move(open[o].sums));
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(o));
      } else {
        ++o;
      }
    }
  }
}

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
    // The queue holds source rows first to first + size - 1. A start outside them drops
    // everything; a start just past the end is let through, because the next loop then empties the
    // queue and stops exactly there.
    if (e.start < first || e.start > first + queue.size()) {
      while (!queue.empty()) {
        pool.give(std::move(queue.front()));
        queue.pop_front();
      }
      first = e.start;
    }
    while (first < e.start) {
      pool.give(std::move(queue.front()));
      queue.pop_front();
      ++first;
    }
    // Rows left over from the previous target are reused, so only the missing ones are resampled.
    while (queue.size() < e.count) {
      Row row = pool.take(false);
      premultiply_rgba(view, first + static_cast<std::uint32_t>(queue.size()), horizontal, source, row.data());
      queue.push_back(std::move(row));
    }
    std::fill(sums.begin(), sums.end(), Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (std::uint32_t k = 0; k < e.count; ++k)
      accumulate(sums.data(), queue[k].data(), vertical.weights[e.offset + k], width);
    finish_row(sums.data(), width, out + i * out_stride);
  }
}

}  // namespace

// Reach of each filter in source pixels before scaling. filter_weight is 0 from this distance on,
// so the two must change together.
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

// Entry i describes target i: count source positions from start on, weighted by the floats from
// offset on. src must be at least 1, since the fallback below uses src - 1 as its highest
// position.
WeightTable resample_weights(std::uint32_t src, std::uint32_t dst, ResizeQuality quality) {
  WeightTable table;
  table.entries.reserve(dst);
  double const ratio = double(src) / double(dst);
  // Shrinking widens the filter by the ratio, so source pixels between target centers still count;
  // enlarging leaves its width alone.
  double const scale = std::max(ratio, 1.0);
  double const support = filter_support(quality) * scale;
  std::vector<double> taps;
  for (std::uint32_t i = 0; i < dst; ++i) {
    // For src 4, dst 2 and good, target 0 has center 1 and support 2, which gives left 0 and right
    // 3. The raw weights are 0.75, 0.75 and 0.25, with sum 1.75.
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
    // With no taps, or a sum too small to divide by, the source pixel at the center is taken with
    // weight 1.
    if (taps.empty() || std::fabs(sum) < 0.000000001) {
      entry.start = static_cast<std::uint32_t>(std::min(std::max(std::floor(center), 0.0), double(src - 1)));
      taps.assign(1, 1.0);
      sum = 1.0;
    } else {
      entry.start = static_cast<std::uint32_t>(left);
    }
    entry.count = static_cast<std::uint32_t>(taps.size());
    entry.offset = static_cast<std::uint32_t>(table.weights.size());
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value even where
    // the border cuts taps off.
    for (double w : taps) table.weights.push_back(static_cast<float>(w / sum));
    table.entries.push_back(entry);
  }
  return table;
}

ImageView resize_view(ImageView const& view, std::uint32_t width, std::uint32_t height, ResizeQuality quality) {
  WeightTable const horizontal = resample_weights(view.width, width, quality);
  WeightTable const vertical = resample_weights(view.height, height, quality);
  // The cast comes first so the product is formed in size_t; in 32 bits, 32768 x 32768 x 4 would
  // wrap to 0.
  PixelBuffer out(std::size_t{width} * height * 4);
  // When shrinking, a target row draws on many source rows, so partial sums take fewer buffers
  // than queued sources would; when enlarging, it is the other way round.
  if (height <= view.height)
    resize_rows_visiting_sources(view, horizontal, vertical, width, out.data());
  else
    resize_rows_in_target_order(view, horizontal, vertical, width, out.data());
  return contiguous_view(std::move(out), width, height);
}

}  // namespace mb::images
