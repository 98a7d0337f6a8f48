#include "profile/isolated_profile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/files.h"
#include "core/hex.h"
#include "core/json/json_cursor.h"
#include "core/os_error.h"
#include "core/siphash.h"

namespace mb {
namespace {

constexpr std::size_t kMarkerCap = 4096;
constexpr std::string_view kMarkerKind = "marrowbay-qualification-profile";

constexpr std::string_view kUseOptionWithValue = "Use --isolated-profile followed by an absolute directory.";
constexpr std::string_view kOnlyOne = "Only one isolated profile may be selected.";
constexpr std::string_view kSupplyDirectory = "Supply an absolute synthetic profile directory.";
constexpr std::string_view kMustBeAbsolute = "The isolated profile must be absolute.";
constexpr std::string_view kMustBeDirectory = "The isolated profile must be a regular directory.";
constexpr std::string_view kNormalProfile = "A normal application profile cannot be used for qualification.";
constexpr std::string_view kMarkerRequired = "The synthetic profile marker is required.";
constexpr std::string_view kInvalidMarker = "Invalid synthetic profile marker.";
constexpr std::string_view kNotSynthetic = "The profile must be explicitly marked as synthetic.";
constexpr std::string_view kAlreadySelected = "An isolated profile is already selected.";

using Refusal = mb::Unexpected<Error>;
Refusal refuse(std::string_view reason) { return mb::unexpected(Error{std::string(reason)}); }

struct Marker {
  std::string kind;
  std::uint32_t schema = 0;
  bool synthetic = false;
};

constexpr json::Field kMarkerFields[] = {{"kind"}, {"schema"}, {"synthetic"}};
constexpr json::RecordShape kMarkerShape{"Marker", kMarkerFields};

std::optional<Marker> parse_marker(std::string_view text) {
  Marker marker;
  json::Cursor cursor(text);
  auto read = cursor.read_record(kMarkerShape, [&](std::size_t field, json::Cursor& c) -> json::ReadStatus {
    switch (field) {
      case 0: {
        auto kind = c.read_string();
        if (!kind) return unexpected(kind.error());
        marker.kind = std::move(*kind);
        return {};
      }
      case 1: {
        auto schema = c.read_u32();
        if (!schema) return unexpected(schema.error());
        marker.schema = *schema;
        return {};
      }
      default: {
        auto synthetic = c.read_bool();
        if (!synthetic) return unexpected(synthetic.error());
        marker.synthetic = *synthetic;
        return {};
      }
    }
  });
  if (!read || !cursor.finish()) return std::nullopt;
  return marker;
}

// The process-wide cell: written once, before other threads exist.
std::once_flag g_profile_once;
std::optional<std::filesystem::path> g_profile;
std::atomic<bool> g_profile_set{false};

}  // namespace

Result<std::filesystem::path> validate_isolated_profile(std::string const& value) {
  if (value.empty() || value.front() != '/') return refuse(kMustBeAbsolute);
  auto status = link_status(value);
  if (!status) return unexpected(std::move(status).error());
  if (!S_ISDIR(status->st_mode)) return refuse(kMustBeDirectory);
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(value, error);
  if (error) return unexpected(OsError{error.value()});
  std::string const last = canonical.filename().string();
  if (!canonical.has_parent_path() || canonical == canonical.root_path() || last == "Pinewell Live" ||
      last == "Pinewell Live Preview") {
    return refuse(kNormalProfile);
  }

  std::string const marker_path = (canonical / kIsolatedProfileMarker).string();
  auto marker_status = link_status(marker_path);
  if (!marker_status) return refuse(kMarkerRequired);
  if (!S_ISREG(marker_status->st_mode) || marker_status->st_size > static_cast<off_t>(kMarkerCap)) {
    return refuse(kInvalidMarker);
  }
  // No link may be swapped in between the check above and the open.
  auto fd = open_file(marker_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return unexpected(std::move(fd).error());
  auto opened = fd_status(fd->get());
  if (!opened) return unexpected(std::move(opened).error());
  if (!S_ISREG(opened->st_mode)) return refuse(kInvalidMarker);
  auto bytes = read_bounded(fd->get(), kMarkerCap);
  if (!bytes) return unexpected(std::move(bytes).error());
  if (bytes->exceeded) return refuse(kInvalidMarker);
  auto marker = parse_marker(bytes->bytes);
  if (!marker) return refuse(kInvalidMarker);
  if (marker->schema != 1 || marker->kind != kMarkerKind || !marker->synthetic) return refuse(kNotSynthetic);
  return canonical;
}

Result<std::optional<std::filesystem::path>> scan_isolated_profile(std::span<std::string const> args) {
  std::optional<std::filesystem::path> accepted;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string const& arg = args[i];
    if (arg == kIsolatedProfileOption) {
      if (accepted) return refuse(kOnlyOne);
      if (i + 1 >= args.size()) return refuse(kSupplyDirectory);
      auto dir = validate_isolated_profile(args[++i]);
      if (!dir) return unexpected(std::move(dir).error());
      accepted = std::move(*dir);
    } else if (arg.starts_with(kIsolatedProfileOption)) {
      return refuse(kUseOptionWithValue);
    }
  }
  return accepted;
}

Result<void> select_isolated_profile(std::span<std::string const> args) {
  auto scanned = scan_isolated_profile(args);
  if (!scanned) return unexpected(std::move(scanned).error());
  if (!*scanned) return {};
  bool written = false;
  std::call_once(g_profile_once, [&] {
    g_profile = std::move(**scanned);
    g_profile_set.store(true, std::memory_order_release);
    written = true;
  });
  if (!written) return refuse(kAlreadySelected);
  return {};
}

std::optional<std::filesystem::path> isolated_profile() {
  if (!g_profile_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_profile;
}

std::string qualification_identifier(std::string_view identifier, std::filesystem::path const& canonical_dir) {
  std::uint64_t const hash = profile_path_hash(canonical_dir.native());
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
  return std::string(identifier) + ".qualification" + hex_lower(ByteView(be, sizeof be));
}

}  // namespace mb
