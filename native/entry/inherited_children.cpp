#include "entry/inherited_children.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.h"

namespace mb {
namespace {

std::vector<pid_t> numbers_in(std::string_view text) {
  std::vector<pid_t> numbers;
  char const* at = text.data();
  char const* const end = at + text.size();
  while (at < end) {
    pid_t number = 0;
    auto [next, error] = std::from_chars(at, end, number);
    if (error == std::errc()) numbers.push_back(number);
    at = next == at ? at + 1 : next;
  }
  return numbers;
}

// One thread at this point, whose id is the process's: its list holds them all.
std::vector<pid_t> current_children() {
  auto listed = open_file("/proc/self/task/" + std::to_string(::getpid()) + "/children", O_RDONLY);
  if (!listed) return {};
  auto text = read_whole(listed->get());
  return text ? numbers_in(*text) : std::vector<pid_t>();
}

}  // namespace

void reap_inherited_children() {
  for (pid_t child : current_children()) {
    try {
      std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (std::system_error const&) {
      // No thread: that child stays a zombie; the process goes on.
    }
  }
}

}  // namespace mb
