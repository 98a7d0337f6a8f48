// Small text files of /proc: read whole with a bound, and the "Key: number"
// lines they are made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mb {

// The whole file, at most 64 KiB; none when it cannot be read or is longer
// (a process that ended since it was named has no files left).
std::optional<std::string> read_proc_text(std::string const& path);

// The number that follows blanks after `key` on the first line starting
// with `key`, e.g. "MemTotal:   16315892 kB" or "Threads:\t4".
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key);

}  // namespace mb
