// The crop and resize list of a request: checked against the running image
// size before any pixel is decoded, then applied to the decoded view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json/json_value.h"
#include "core/result.h"
#include "images/image_view.h"
#include "images/resample.h"

namespace mb::images {

inline constexpr std::size_t kMaxOperations = 16;
inline constexpr std::uint64_t kResizeMemoryLimit = 536'870'912;

struct ImageOperation {
  enum class Kind { crop, resize };
  Kind kind = Kind::crop;
  ResizeQuality quality = ResizeQuality::best;
  std::uint32_t first = 0;   // crop: x; resize: new width
  std::uint32_t second = 0;  // crop: y; resize: new height
  std::uint32_t third = 0;   // crop: width
  std::uint32_t fourth = 0;  // crop: height
};

// `operations` is the request's member, or null when absent.
Result<std::vector<ImageOperation>> parse_image_operations(json::Value const* operations,
                                                           std::uint32_t width, std::uint32_t height);

// A dimension member: none when absent or null.
Result<std::optional<std::uint32_t>> parse_dimension(json::Value const* value);

// Working memory of a resize, in bytes, as the limit check counts it.
std::uint64_t resize_memory_estimate(std::uint32_t from_width, std::uint32_t from_height, std::uint32_t to_width,
                                     std::uint32_t to_height, ResizeQuality quality);

// Applies a list that parse_image_operations accepted for the view's size.
ImageView apply_image_operations(ImageView view, std::span<ImageOperation const> operations);

// The view's pixels as width * height * 4 contiguous bytes, moved in place.
PixelBuffer compact_crop(ImageView view);

}  // namespace mb::images
