#include "core/process_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "core/files.h"
#include "core/proc_text.h"

namespace mb {
namespace {

// Every task of the system: the number after the '/' of /proc/loadavg
// ("0.00 0.01 0.05 1/523 4242"). Above the user's count, never below it.
std::optional<std::size_t> system_task_count() {
  auto text = read_proc_text("/proc/loadavg");
  if (!text) return std::nullopt;
  auto const slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::size_t count = 0;
  char const* const first = text->data() + slash + 1;
  auto [end, error] = std::from_chars(first, text->data() + text->size(), count);
  if (error != std::errc() || end == first) return std::nullopt;
  return count;
}

// The tasks of the caller's user, those of the process `skipped` left out.
std::optional<std::size_t> count_user_tasks(std::optional<pid_t> skipped) {
  auto proc = open_file("/proc", O_RDONLY | O_DIRECTORY);
  if (!proc) return std::nullopt;
  auto names = folder_names(proc->get());
  if (!names) return std::nullopt;
  auto const own = static_cast<std::uint64_t>(::getuid());
  std::string const skipped_name = skipped ? std::to_string(*skipped) : std::string();
  std::size_t count = 0;
  for (auto const& name : *names) {
    if (name.empty() || name.front() < '0' || name.front() > '9' || name == skipped_name) continue;
    // A process that ended since the listing is simply not counted.
    auto status = read_proc_text("/proc/" + name + "/status");
    if (!status) continue;
    // "Uid:\treal\teffective\tsaved\tfs": the limit counts by the real id.
    if (keyed_number(*status, "Uid:") != own) continue;
    count += static_cast<std::size_t>(keyed_number(*status, "Threads:").value_or(1));
  }
  return count;
}

}  // namespace

std::optional<std::size_t> user_task_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> user_task_count() { return count_user_tasks(std::nullopt); }

std::optional<std::size_t> other_task_count() { return count_user_tasks(::getpid()); }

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
