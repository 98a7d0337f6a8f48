/*
 * Turns the text of two /proc files into byte counts; parse_meminfo is kept apart from the file
 * read, so it works on text from elsewhere too.
 */
#include "desktop/process_info.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include "core/proc_text.h"

namespace mb {

std::optional<std::uint64_t> process_resident_bytes(pid_t pid) {
  auto text = read_proc_text("/proc/" + std::to_string(pid) + "/statm");
  if (!text) return std::nullopt;
  // "size resident shared ..." in pages.
  std::string_view rest(*text);
  // For "5000 1200 300" the cut leaves "1200 300"; from_chars stops at the next space with 1200,
  // which is 4915200 bytes at 4096-byte pages.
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
  // A key that yields no number counts as 0, so callers can meet a total of 0.
  memory.total = keyed_number(text, "MemTotal:").value_or(0) * 1024;
  memory.available = keyed_number(text, "MemAvailable:").value_or(0) * 1024;
  return memory;
}

HostMemory read_host_memory() {
  auto text = read_proc_text("/proc/meminfo");
  return text ? parse_meminfo(*text) : HostMemory{};
}

}  // namespace mb
