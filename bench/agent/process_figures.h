// The figures the desktop_invoke benchmark notes for a process at every mark,
// read the same way for the host and for the bare window: CPU time of all its
// threads and context switches, all threads and the main thread alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace bench {

struct ProcessFigures {
  std::uint64_t cpu_ticks = 0;  // utime + stime
  std::uint64_t switches = 0;
  std::uint64_t main_switches = 0;
};

inline std::uint64_t switches_of(std::filesystem::path const& status) {
  std::ifstream in(status);
  std::uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

inline ProcessFigures process_figures(std::uint64_t pid) {
  std::string const proc = "/proc/" + std::to_string(pid);
  ProcessFigures figures;
  std::ifstream stat(proc + "/stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) figures.cpu_ticks += std::stoull(field);
  }
  std::error_code error;
  for (auto const& task : std::filesystem::directory_iterator(proc + "/task", error))
    figures.switches += switches_of(task.path() / "status");
  figures.main_switches = switches_of(proc + "/task/" + std::to_string(pid) + "/status");
  return figures;
}

}  // namespace bench
