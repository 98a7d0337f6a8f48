#include "core/process_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "core/files.h"

namespace mb {
namespace {

std::optional<std::string> read_small_file(std::string const& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto read = read_bounded(fd->get(), 64 * 1024);
  if (!read || read->exceeded) return std::nullopt;
  return std::move(read->bytes);
}

std::optional<std::size_t> number_at(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The first number after `key` at the start of a line of a status file.
std::optional<std::size_t> status_field(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view const line = status.substr(at, end - at);
    if (line.starts_with(key)) return number_at(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// Every task of the system: the number after the '/' of /proc/loadavg
// ("0.00 0.01 0.05 1/523 4242"). Above the user's count, never below it.
std::optional<std::size_t> system_task_count() {
  auto text = read_small_file("/proc/loadavg");
  if (!text) return std::nullopt;
  auto const slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return number_at(std::string_view(*text).substr(slash + 1));
}

}  // namespace

std::optional<std::size_t> user_task_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> user_task_count() {
  auto proc = open_file("/proc", O_RDONLY | O_DIRECTORY);
  if (!proc) return std::nullopt;
  auto names = folder_names(proc->get());
  if (!names) return std::nullopt;
  auto const own = static_cast<std::size_t>(::getuid());
  std::size_t count = 0;
  for (auto const& name : *names) {
    if (name.empty() || name.front() < '0' || name.front() > '9') continue;
    // A process that ended since the listing is simply not counted.
    auto status = read_small_file("/proc/" + name + "/status");
    if (!status) continue;
    // "Uid:\treal\teffective\tsaved\tfs": the limit counts by the real id.
    if (status_field(*status, "Uid:") != own) continue;
    count += status_field(*status, "Threads:").value_or(1);
  }
  return count;
}

bool leaves_task_reserve(std::size_t more, std::size_t reserve) {
  auto const limit = user_task_limit();
  if (!limit) return true;
  std::size_t const wanted = more + reserve;
  if (wanted > *limit) return false;
  // The system's whole count is one read; the user's own needs a walk of /proc.
  if (auto all = system_task_count(); all && *all <= *limit - wanted) return true;
  auto const used = user_task_count();
  return !used || *used <= *limit - wanted;
}

}  // namespace mb
