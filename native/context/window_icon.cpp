/*
 * Rasterises the icon in constexpr code and hands out a view of the finished pixels. For each
 * sample point, render asks the shape tests whether it lies in the tile, on the dot or on the
 * symbol, and averages the colours of the samples that hit. Shapes are given in pixel units on the
 * 32 x 32 grid with y growing downwards, so a change of kSize does not scale them.
 */
#include "context/window_icon.h"

#include <array>

namespace mb::context {
namespace {

// Drawn at compile time: a charcoal rounded tile with a blue-to-violet "</>"
// and a violet dot, 4 x 4 samples a pixel so the edges come out soft.
constexpr int kSize = 32;
constexpr int kSamples = 4;

struct Color {
  double r, g, b;
};
constexpr Color kTile{0x24, 0x25, 0x2a};
constexpr Color kBlue{0x4c, 0x8d, 0xff};
constexpr Color kViolet{0xa4, 0x5d, 0xf5};

constexpr double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

constexpr bool in_rounded_tile(double x, double y) {
  constexpr double lo = 1.0, hi = 31.0, radius = 7.0;
  // The nearest point of the inner square whose corners are the arc centres. Sample (2, 2) maps to
  // (8, 8), squared distance 72 against 49, so it is cut off; (2, 16) maps to (8, 16), 36, and
  // stays.
  double const cx = x < lo + radius ? lo + radius : (x > hi - radius ? hi - radius : x);
  double const cy = y < lo + radius ? lo + radius : (y > hi - radius ? hi - radius : y);
  if (x < lo || x > hi || y < lo || y > hi) return false;
  double const dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

constexpr double segment_distance2(double px, double py, double ax, double ay, double bx, double by) {
  double const vx = bx - ax, vy = by - ay;
  // Position of the nearest point along the segment; clamping it to the ends gives strokes round
  // caps. The two ends must differ, or this divides by zero.
  double const t = clamp01(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy));
  double const dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return dx * dx + dy * dy;
}

constexpr bool on_symbol(double x, double y) {
  // Compared with squared distances, which spares a square root; strokes come out 2.7 pixels wide.
  constexpr double half_width2 = 1.35 * 1.35;
  constexpr double segments[][4] = {
      {12, 10, 6.5, 16}, {6.5, 16, 12, 22},   // <
      {18, 8.5, 14, 23.5},                   // /
      {20, 10, 25.5, 16}, {25.5, 16, 20, 22},  // >
  };
  for (auto const& s : segments) {
    if (segment_distance2(x, y, s[0], s[1], s[2], s[3]) <= half_width2) return true;
  }
  return false;
}

constexpr bool on_dot(double x, double y) {
  double const dx = x - 26.0, dy = y - 6.0;
  return dx * dx + dy * dy <= 1.8 * 1.8;
}

constexpr Color gradient(double x) {
  // Runs from 0 at x = 6 to 1 at x = 26; at x = 16 red is halfway between 76 and 164, 120.
  double const t = clamp01((x - 6.0) / 20.0);
  return {kBlue.r + (kViolet.r - kBlue.r) * t, kBlue.g + (kViolet.g - kBlue.g) * t,
          kBlue.b + (kViolet.b - kBlue.b) * t};
}

constexpr std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(clamp01(v / 255.0) * 255.0 + 0.5); }

constexpr std::array<std::uint8_t, kSize * kSize * 4> render() {
  std::array<std::uint8_t, kSize * kSize * 4> pixels{};
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0, coverage = 0;  // premultiplied sums
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of their sub-cells: 0.125, 0.375, 0.625 and 0.875 into the
          // pixel.
          double const x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          if (!in_rounded_tile(x, y)) continue;
          Color c = kTile;
          // The dot is tested first, so it would cover the symbol wherever they met.
          if (on_dot(x, y)) c = kViolet;
          else if (on_symbol(x, y)) c = gradient(x);
          r += c.r, g += c.g, b += c.b, coverage += 1;
        }
      }
      auto* out = &pixels[static_cast<std::size_t>((py * kSize + px) * 4)];
      if (coverage == 0) continue;  // fully transparent corner
      // Divided by the samples that hit, not by all 16, because the raster is straight alpha: edge
      // pixels keep their full colour and only alpha drops. 8 hits give alpha 128.
      out[0] = to_byte(r / coverage);
      out[1] = to_byte(g / coverage);
      out[2] = to_byte(b / coverage);
      out[3] = to_byte(255.0 * coverage / (kSamples * kSamples));
    }
  }
  return pixels;
}

// Static storage, so the span in the returned image stays valid for the whole run.
constexpr auto kPixels = render();

}  // namespace

RgbaImage default_window_icon() { return {kSize, kSize, kPixels}; }

}  // namespace mb::context
