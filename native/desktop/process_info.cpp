#include "desktop/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "core/files.h"

namespace mb {
namespace {

std::optional<std::string> read_proc_file(std::string const& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto read = read_bounded(fd->get(), 64 * 1024);
  if (!read || read->exceeded) return std::nullopt;
  return std::move(read->bytes);
}

// The number after `key` on its line, e.g. "MemTotal:   16315892 kB".
std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_resident_bytes(pid_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/statm");
  if (!text) return std::nullopt;
  // "size resident shared ..." in pages.
  std::string_view rest(*text);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);
  std::uint64_t pages = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pages);
  if (ec != std::errc()) return std::nullopt;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

HostMemory parse_meminfo(std::string_view text) {
  HostMemory memory;
  memory.total = meminfo_kib(text, "MemTotal:").value_or(0) * 1024;
  memory.available = meminfo_kib(text, "MemAvailable:").value_or(0) * 1024;
  return memory;
}

HostMemory read_host_memory() {
  auto text = read_proc_file("/proc/meminfo");
  return text ? parse_meminfo(*text) : HostMemory{};
}

}  // namespace mb
