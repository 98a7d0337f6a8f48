// The request's image source, a file path or Base64 data, turned into an
// open file or into bytes, with a cap on every size.
#pragma once

#include <cstdint>
#include <string>

#include "core/fd.h"
#include "core/result.h"

namespace mb::images {

inline constexpr std::uint64_t kMaxSourceBytes = 134'217'728;
inline constexpr std::size_t kMaxBase64Chars = 178'956'975;

struct ImageSource {
  enum class Kind { path, data };
  Kind kind = Kind::data;
  std::string_view text;  // the path, or the Base64 text, in the request that outlives the source
};

struct OpenImageFile {
  Fd fd;
  std::uint64_t size = 0;
};

// Opened non-blocking: a FIFO must not wait for a writer.
Result<OpenImageFile> open_image_file(std::string const& path);

Result<std::string> load_image_source(ImageSource const& source);

}  // namespace mb::images
