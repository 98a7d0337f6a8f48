/*
 * Answers one JSON request from standard input with either an image's size or a processed PNG in
 * Base64. The request is read within a limit, parsed into a path or data source, and handed to
 * size_reply or process_reply. Failures travel back as Result values to the run functions, where
 * fail turns them into one line on standard error and exit status 1. Processing learns the
 * dimensions first, since the operations are parsed against them before pixels are decoded.
 */
#include "images/image_worker.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/base64.h"
#include "core/files.h"
#include "core/json/json_reader.h"
#include "images/decode_into_resize.h"
#include "images/image_decode.h"
#include "images/image_operations.h"
#include "images/image_source.h"
#include "images/png_encode.h"

namespace mb::images {
namespace {

// A reply of exactly the limit is refused too, which leaves room for the newline that
// run_image_worker appends.
constexpr std::size_t kSizeReplyLimit = 100'000;
constexpr std::size_t kProcessReplyLimit = 83'886'080;


[[noreturn]] void fail(std::string const& text) {
  std::string const line = text + "\n";
  (void)write_all(STDERR_FILENO, line);
  std::exit(1);
}

// The path's text when it is a non-empty string without NUL, else null.
json::String const* usable_path(json::Value const* value) {
  auto const* text = value ? value->as_string() : nullptr;
  // An embedded NUL would cut the path short once it reached a system call taking a C string.
  if (text == nullptr || text->empty() || text->view().find('\0') != std::string_view::npos) return nullptr;
  return text;
}

Result<std::string, Error> size_reply(ImageSource const& source) {
  Result<Dimensions, Error> size = unexpected(Error{});
  if (source.kind == ImageSource::Kind::path) {
    auto file = open_image_file(std::string(source.text));
    if (!file) return unexpected(std::move(file).error());
    // The stream only borrows the descriptor, so file has to stay alive until the size is known.
    BufferedFileStream stream(file->fd.get(), file->size);
    size = decode_native_image(stream);
  } else {
    auto bytes = load_image_source(source);
    if (!bytes) return unexpected(std::move(bytes).error());
    MemoryStream stream(*bytes);
    size = decode_native_image(stream);
  }
  if (!size) return unexpected(std::move(size).error());
  std::string reply =
      "{\"height\":" + std::to_string(size->height) + ",\"width\":" + std::to_string(size->width) + "}";
  if (reply.size() >= kSizeReplyLimit) return unexpected(Error{"Output too large"});
  return reply;
}

Result<std::string, Error> process_reply(ImageSource const& source, json::Value const* operations) {
  auto bytes = load_image_source(source);
  if (!bytes) return unexpected(std::move(bytes).error());
  MemoryStream stream(*bytes);
  auto size = decode_native_image(stream);
  if (!size) return unexpected(std::move(size).error());
  auto list = parse_image_operations(operations, size->width, size->height);
  if (!list) return unexpected(std::move(list).error());
  auto started = decode_into_resize(*bytes, *size, *list);
  if (!started) return unexpected(std::move(started).error());
  // The encoded input has served its purpose once decoding is done, so its memory is given up
  // before the later steps. stream still views those bytes and must not be read from here on.
  bytes->clear();
  bytes->shrink_to_fit();

  // The first started->applied operations were already carried out during decoding; passing them
  // again would crop or resize twice.
  ImageView result =
      apply_image_operations(std::move(started->view), std::span(*list).subspan(started->applied));
  std::uint32_t const width = result.width, height = result.height;
  // encode_png walks the pixels as rows packed without gaps, so a view into a larger buffer has to
  // be compacted first.
  PixelBuffer pixels = compact_crop(std::move(result));
  auto png = encode_png(pixels, width, height);
  if (!png) return unexpected(std::move(png).error());
  pixels = {};

  // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes give 12 / 3 * 4 = 16.
  // The extra 64 covers 30 characters of fixed JSON text and two numbers of up to 10 digits.
  std::size_t const encoded = (png->size() + 2) / 3 * 4;
  std::string reply;
  reply.reserve(encoded + 64);
  reply += "{\"data\":\"";
  reply += base64_encode(*png);
  reply += "\",\"height\":" + std::to_string(height) + ",\"width\":" + std::to_string(width) + "}";
  if (reply.size() >= kProcessReplyLimit) return unexpected(Error{"Output too large"});
  return reply;
}

}  // namespace

Result<std::string> read_bounded_request(std::size_t limit) {
  auto read = read_bounded(STDIN_FILENO, limit);
  if (!read) return unexpected(std::move(read).error());
  // An oversized request is refused whole, not cut to the limit and parsed.
  if (read->exceeded) return unexpected(Error{"Request too large"});
  return std::move(read->bytes);
}

Result<std::string> handle_image_request(ByteView request) {
  auto parsed = json::parse(request.as_text());
  if (!parsed) return unexpected(Error{"Invalid image request"});
  json::Value& value = *parsed;
  auto const* object = value.as_object();
  if (object == nullptr || object->empty()) return unexpected(Error{"Missing image data"});

  bool size_mode = false;
  // A null mode counts as absent and selects full processing.
  if (auto const* mode = value.find("mode"); mode != nullptr && !mode->is_null()) {
    auto const* text = mode->as_string();
    if (text == nullptr || *text != "size") return unexpected(Error{"Unknown image mode"});
    size_mode = true;
  }

  ImageSource source;
  // A path wins over data when both are given. A null path falls through to data, but an unusable
  // one is an error. Either way source.text refers into parsed, which must outlive the reply calls
  // below.
  if (auto const* path = value.find("path"); path != nullptr && !path->is_null()) {
    json::String const* text = usable_path(path);
    if (text == nullptr) return unexpected(Error{"Invalid image path"});
    source.kind = ImageSource::Kind::path;
    source.text = *text;
  } else {
    auto const* data = value.find("data");
    json::String const* text = data ? data->as_string() : nullptr;
    if (text == nullptr || text->empty()) return unexpected(Error{"Missing image data"});
    // The request may be 90 MiB of Base64: view it where it is, don't copy it.
    source.text = *text;
  }

  if (size_mode) return size_reply(source);
  return process_reply(source, value.find("operations"));
}

std::string file_icon_refusal(ByteView request) {
  auto parsed = json::parse(request.as_text());
  if (!parsed) return "Invalid icon request";
  auto const* object = parsed->as_object();
  // This test only chooses which refusal is given; no branch leads to an icon.
  if (object != nullptr && !object->empty() && usable_path(parsed->find("path")) != nullptr)
    return "File icons are not available on this platform; use the installed desktop icon path";
  return "Missing icon path";
}

int run_image_worker() {
  auto request = read_bounded_request(kImageRequestLimit);
  if (!request) fail(request.error().text());
  Result<std::string, Error> reply = unexpected(Error{"Internal error"});
  try {
    reply = handle_image_request(*request);
  } catch (...) {
    // Any fault inside the handling (allocation failure included) is one line.
    reply = unexpected(Error{"Internal error"});
  }
  if (!reply) fail(reply.error().text());
  reply->push_back('\n');
  if (auto written = write_all(STDOUT_FILENO, *reply); !written) fail(written.error().text());
  return 0;
}

int run_file_icon_mode() {
  auto request = read_bounded_request(kIconRequestLimit);
  if (!request) fail(request.error().text());
  fail(file_icon_refusal(*request));
}

}  // namespace mb::images
