/*
 * Loads the JSON description of a baseline release and judges whether it may be used.
 * read_runtime_descriptor takes the bytes from disk under a size bound and hands them to
 * parse_runtime_descriptor, which turns them into a struct without judging the values. That is
 * left to check_runtime_descriptor, so a caller has to run it on the result before relying on it.
 * ensure_real_directory and uses_family_storage stand apart from this path, and the functions
 * share no state.
 */
#include "updates/runtime_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <vector>

#include "core/files.h"
#include "core/json/json_cursor.h"
#include "core/text_parts.h"
#include "updates/inventory_rules.h"
#include "updates/manifest_json.h"
#include "updates/metadata_files.h"
#include "updates/path_walk.h"

namespace mb::updates {

using json::Cursor;
using json::Field;
using json::Presence;
using json::ReadStatus;

namespace {

// The position here is the field number the switch in parse_runtime_descriptor receives: 0 is
// baseline_version, 7 is baseline_files. Reordering or inserting an entry means renumbering the
// cases.
constexpr Field kDescriptorFields[] = {{"baseline_version"}, {"runtimeFamily"},
                                       {"hostProtocol"},     {"dataSchema"},
                                       {"platform"},         {"architecture"},
                                       {"baselineAgent", Presence::optional}, {"baseline_files"}};
constexpr json::RecordShape kDescriptorShape{"RuntimeDescriptor", kDescriptorFields};

// Moves a read value into its struct member, or passes the read error on and leaves the member
// untouched.
template <class T>
ReadStatus assign(Result<T, json::ReadError> read, T& out) {
  if (!read) return unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

UpdateError invalid(std::string message) { return UpdateError::invalid_metadata(std::move(message)); }

}  // namespace

Result<RuntimeDescriptor, UpdateError> parse_runtime_descriptor(std::string_view text) {
  Cursor cursor(text);
  RuntimeDescriptor d;
  auto status = cursor.read_record(kDescriptorShape, [&](std::size_t field, Cursor& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(v.read_string(), d.baseline_version);
      case 1: return assign(v.read_string(), d.runtime_family);
      case 2: return assign(v.read_u32(), d.host_protocol);
      case 3: return assign(v.read_u32(), d.data_schema);
      case 4: return assign(v.read_string(), d.platform);
      case 5: return assign(v.read_string(), d.architecture);
      // null has to be tried first: when it is there the field is finished, otherwise the same
      // cursor goes on to read a string. An explicit null and an absent field both end as an empty
      // optional.
      case 6: {
        auto is_null = v.read_null();
        if (!is_null) return unexpected(std::move(is_null).error());
        if (*is_null) {
          d.baseline_agent.reset();
          return {};
        }
        std::string agent;
        MB_TRY(assign(v.read_string(), agent));
        d.baseline_agent = std::move(agent);
        return {};
      }
      // Takes number 7, and would also take a newly added field that has no case of its own.
      default: return read_file_map(v, d.baseline_files);
    }
  });
  // Runs only after a good record, so the error reported is the first one met.
  if (status) status = cursor.finish();
  if (!status) return unexpected(invalid("invalid trusted descriptor: " + status.error().text()));
  return d;
}

Result<RuntimeDescriptor, UpdateError> read_runtime_descriptor(std::string const& path) {
  // Non-blocking and checked with fstat: a FIFO here must not hang start-up.
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return unexpected(UpdateError::io_reading(file.error(), path));
  // Asks the open descriptor rather than the path, so the file checked is the one read even if the
  // path is replaced in between.
  auto status = fd_status(file->get());
  if (!status) return unexpected(UpdateError::io_reading(status.error(), path));
  // A file of exactly 4194304 bytes passes; one more byte is refused before anything is read.
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) > kRuntimeDescriptorCap)
    return unexpected(invalid("file is not regular or exceeds byte limit"));
  auto bytes = read_bounded_file(*file, kRuntimeDescriptorCap);
  if (!bytes) {
    auto error = std::move(bytes).error();
    // Errors of another kind are passed on unchanged; an Io error is rebuilt with the path.
    if (error.kind() != UpdateError::Kind::Io) return unexpected(std::move(error));
    return unexpected(UpdateError::io_reading(error.os_error(), path));
  }
  auto after = fd_status(file->get());
  if (!after) return unexpected(UpdateError::io_reading(after.error(), path));
  // The first comparison catches a read that returned more or fewer bytes than announced, the
  // second a file that grew or shrank by the time reading ended.
  if (bytes->size() != static_cast<std::uint64_t>(status->st_size) || after->st_size != status->st_size)
    return unexpected(invalid("file changed while being read"));
  file->reset();
  return parse_runtime_descriptor(*bytes);
}

// The lookup is by exact text, so "agent/run" must be listed under that full key, not as "run".
Result<void, UpdateError> check_baseline_agent(std::string_view agent, FileMap const& baseline_files) {
  if (agent.size() < 6 || !agent.starts_with("agent/")) return unexpected(invalid("baseline agent must be under agent/"));
  auto const record = baseline_files.find(std::string(agent));
  if (record == baseline_files.end()) return unexpected(invalid("baseline agent is absent from inventory"));
  if (!record->second.executable) return unexpected(invalid("baseline agent is not marked executable"));
  return {};
}

// Keeps the parts that are wholly decimal numbers and compares them as a list with 0, 7, 2. For
// 0.7.10 the last part decides, 10 against 2, and the answer is true, where comparing text would
// put it lower. 0.7 is a shorter prefix of the threshold, counts as less and gives false.
bool uses_family_storage(std::string_view baseline_version) {
  std::vector<std::uint64_t> numbers;
  for (auto const part : TextParts(baseline_version, '.')) {
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // In 0.7.2-beta the last part does not end after its digits and is dropped, which leaves 0, 7
    // and gives false. A number too large for 64 bits is dropped too.
    if (!part.empty() && error == std::errc{} && end == part.data() + part.size()) numbers.push_back(value);
  }
  static constexpr std::uint64_t kThreshold[] = {0, 7, 2};
  return !std::lexicographical_compare(numbers.begin(), numbers.end(), std::begin(kThreshold), std::end(kThreshold));
}

// The first failure ends the check. Platform and architecture are matched exactly, so "Linux" is
// refused, and the inventory is verified before the agent is looked up in it.
Result<void, UpdateError> check_runtime_descriptor(RuntimeDescriptor const& descriptor) {
  MB_TRY(check_sha256_hex(descriptor.runtime_family));
  MB_TRY(check_strict_version(descriptor.baseline_version));
  if (descriptor.platform != "linux" || descriptor.architecture != "x64")
    return unexpected(UpdateError::incompatible_runtime());
  MB_TRY(check_file_inventory(descriptor.baseline_files, true));
  if (descriptor.baseline_agent) MB_TRY(check_baseline_agent(*descriptor.baseline_agent, descriptor.baseline_files));
  return {};
}

// Prefixes have to come shortest first, because mkdir makes one level at a time: for /a/b/c with
// only /a present, /a/b is made and then /a/b/c. On success the last prefix is returned, which is
// the path the checks were made on.
Result<std::string, UpdateError> ensure_real_directory(std::string const& path, bool create) {
  auto absolute = absolute_path(path);
  if (!absolute) return unexpected(std::move(absolute).error());
  auto const names = path_names(*absolute);
  if (std::find(names.begin(), names.end(), "..") != names.end())
    return unexpected(invalid("runtime root contains '..'"));
  for (auto const& prefix : absolute_prefixes(*absolute)) {
    auto status = link_status(prefix);
    if (status) {
      if (S_ISDIR(status->st_mode)) continue;
      return unexpected(invalid("runtime root contains a non-directory or reparse point: " + prefix));
    }
    // Only a missing entry may be created; another failure, such as EACCES, is reported whether or
    // not create is set.
    if (status.error().code != ENOENT || !create) return unexpected(UpdateError::io(status.error()));
    // EEXIST means that the entry appeared since it was looked up; the second lookup decides
    // whether it is a directory.
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return unexpected(UpdateError::io(last_os_error()));
    auto again = link_status(prefix);
    if (!again) return unexpected(UpdateError::io(again.error()));
    if (!S_ISDIR(again->st_mode)) return unexpected(invalid("runtime root changed during creation"));
  }
  return absolute_prefixes(*absolute).back();
}

}  // namespace mb::updates
