// The process and memory figures that the "memory" host request reports,
// read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace mb {

// Resident memory of a process in bytes; none when it has ended or cannot be read.
std::optional<std::uint64_t> process_resident_bytes(pid_t pid);

struct HostMemory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// From the text of /proc/meminfo ("MemTotal:", "MemAvailable:", in kB).
HostMemory parse_meminfo(std::string_view text);
HostMemory read_host_memory();

}  // namespace mb
