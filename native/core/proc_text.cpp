/*
 * Loads a small file whole, and picks single numbers out of such text without copying its lines.
 */
#include "core/proc_text.h"

#include <fcntl.h>

#include <charconv>

#include "core/files.h"

namespace mb {

std::optional<std::string> read_proc_text(std::string const& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto read = read_bounded(fd->get(), 64 * 1024);
  if (!read || read->exceeded) return std::nullopt;
  return std::move(read->bytes);
}

std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Moved on before the key test, so `continue` still advances; after an unterminated last line
    // it exceeds the size and ends the loop.
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // Text after the digits, such as " kB", is ignored; no digits or a value past 64 bits gives
    // none, without trying later lines.
    if (ec != std::errc() || ptr == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace mb
