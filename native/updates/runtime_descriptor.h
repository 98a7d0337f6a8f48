// "native-runtime.json": the description of the installed baseline release,
// and the checks the launcher applies to it before any update operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updates/manifest.h"
#include "updates/update_error.h"

namespace mb::updates {

inline constexpr std::size_t kRuntimeDescriptorCap = 4'194'304;

struct RuntimeDescriptor {
  std::string baseline_version;
  std::string runtime_family;  // "runtimeFamily"
  std::uint32_t host_protocol = 0;  // "hostProtocol"
  std::uint32_t data_schema = 0;  // "dataSchema"
  std::string platform;
  std::string architecture;
  std::optional<std::string> baseline_agent;  // "baselineAgent"; absent or null: none
  FileMap baseline_files;
  bool operator==(RuntimeDescriptor const&) const = default;
};

// Opens without following a link and non-blocking (a FIFO is refused at
// once), requires a regular file of at most 4 MiB, reads it with the bound
// and re-checks the size; a JSON fault is InvalidMetadata
// "invalid trusted descriptor: " + the reader's description.
Result<RuntimeDescriptor, UpdateError> read_runtime_descriptor(std::string const& path);
// The JSON step of read_runtime_descriptor alone.
Result<RuntimeDescriptor, UpdateError> parse_runtime_descriptor(std::string_view text);

// "agent/" prefix, listed, marked executable; in that order.
Result<void, UpdateError> check_baseline_agent(std::string_view agent, FileMap const& baseline_files);

// True when the version's numeric parts compare >= 0.7.2.
bool uses_family_storage(std::string_view baseline_version);

// The launcher's checks in their fixed order: runtimeFamily hex, strict
// baseline_version, platform "linux" and architecture "x64"
// (IncompatibleRuntime), baseline inventory, baseline agent when present.
Result<void, UpdateError> check_runtime_descriptor(RuntimeDescriptor const& descriptor);

// Makes `path` absolute (joined onto the working directory) and proves that
// every prefix is a real directory, creating missing ones when `create`.
// Refuses ".." components before touching anything.
Result<std::string, UpdateError> ensure_real_directory(std::string const& path, bool create);

}  // namespace mb::updates
