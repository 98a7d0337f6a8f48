// The image helper process: "--image-operation" answers one JSON request on
// standard input with one JSON line on standard output (the image's size, or
// the image cropped, resized and encoded as PNG); "--file-icon" always
// refuses on this platform. Both run before any toolkit exists.
#pragma once

#include <cstddef>
#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace mb::images {

inline constexpr std::size_t kImageRequestLimit = 94'371'840;
inline constexpr std::size_t kIconRequestLimit = 16'000;

// Both return 0 after a reply; on failure they write one line to standard
// error and end the process with status 1. SIGPIPE must already be ignored.
int run_image_worker();
int run_file_icon_mode();

// Standard input to its end, at most `limit` bytes.
Result<std::string> read_bounded_request(std::size_t limit);

// One request: the reply line without its newline, or the error text.
Result<std::string> handle_image_request(ByteView request);

// The file-icon mode's answer to a request; always an error text here.
std::string file_icon_refusal(ByteView request);

}  // namespace mb::images
