// The request parser and the whole request on Base64 sources. Requests that
// name a path are skipped (they would read the fuzzing machine's files), and
// so are resizes to big images, which only cost time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/json_reader.h"
#include "images/image_operations.h"
#include "images/image_worker.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto value = mb::json::parse(text);
  if (!value) {
    if (mb::images::handle_image_request(text)) __builtin_trap();
    return 0;
  }
  if (value->find("path") != nullptr) return 0;
  auto const* operations = value->find("operations");
  auto checked = mb::images::parse_image_operations(operations, 640, 480);
  if (checked) {
    for (auto const& op : *checked) {
      if (op.kind == mb::images::ImageOperation::Kind::resize && std::uint64_t{op.first} * op.second > 65536)
        return 0;
      if (op.kind == mb::images::ImageOperation::Kind::crop && (op.first + op.third > 640 || op.second + op.fourth > 480))
        __builtin_trap();
    }
  }
  (void)mb::images::handle_image_request(text);
  return 0;
}
