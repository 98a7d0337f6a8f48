/*
 * Judges version texts, digests and file paths as plain text, without looking at the disk.
 * is_inventory_path joins the tests for a single path, and check_file_inventory applies it to a
 * whole file map while also watching for colliding names and the total size. The functions keep no
 * state between calls.
 */
#include "updates/inventory_rules.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "core/hex.h"
#include "core/text_parts.h"
#include "core/unicode.h"

namespace mb::updates {

bool is_sha256_hex(std::string_view text) { return is_lower_hex(text, 64); }

Result<void, UpdateError> check_sha256_hex(std::string_view text) {
  if (!is_sha256_hex(text)) return unexpected(UpdateError::invalid_metadata("invalid SHA-256 value"));
  return {};
}

namespace {

// "0" passes and "01" does not. The parsed value is thrown away: the parse is there to refuse
// numbers above 18446744073709551615.
bool is_strict_number(std::string_view part) {
  if (part.empty()) return false;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (part.size() > 1 && part.front() == '0') return false;
  std::uint64_t value = 0;
  auto const [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc{} && end == part.data() + part.size();
}

bool is_reserved_stem(std::string_view component) {
  // The stem ends at the first dot, so "nul.txt" and "nul.tar.gz" are both judged as "nul".
  auto stem = component.substr(0, component.find('.'));
  std::string lowered(stem);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "con" || lowered == "prn" || lowered == "aux" || lowered == "nul") return true;
  // "com1" is reserved, while "com0" and "com10" are not.
  if (lowered.size() == 4 && (lowered.starts_with("com") || lowered.starts_with("lpt")))
    return lowered[3] >= '1' && lowered[3] <= '9';
  return false;
}

UpdateError not_strict_version() { return UpdateError::invalid_metadata("version must be strict numeric semver"); }

}  // namespace

Result<void, UpdateError> check_strict_version(std::string_view text) {
  std::size_t parts = 0;
  // A fourth part stops the loop at once; too few parts, as in "1.2", show up after it.
  for (auto const part : TextParts(text, '.')) {
    if (++parts > 3 || !is_strict_number(part)) return unexpected(not_strict_version());
  }
  if (parts != 3) return unexpected(not_strict_version());
  return {};
}

bool has_unsafe_component(std::string_view path) {
  for (auto const component : TextParts(path, '/')) {
    if (component.empty() || component == "." || component == "..") return true;
    if (component.back() == ' ' || component.back() == '.') return true;
    if (is_reserved_stem(component)) return true;
  }
  return false;
}

bool is_inventory_path(std::string_view path, std::span<std::string_view const> allowed) {
  if (path.empty() || path.size() > kMaxInventoryPathBytes) return false;
  if (path.front() == '/' || path.back() == '/') return false;
  for (char const c : path) {
    // Where char is signed, the bytes of non-ASCII letters would be negative and count as control
    // characters without this cast.
    auto const byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == ':' || byte < 0x20) return false;
  }
  if (!is_nfc(path)) return false;
  if (has_unsafe_component(path)) return false;
  // The whole first component must match byte for byte: "data/x" passes, "Data/x" and "database/x"
  // do not.
  auto const top = path.substr(0, path.find('/'));
  return std::find(allowed.begin(), allowed.end(), top) != allowed.end();
}

Result<void, UpdateError> check_file_inventory(FileMap const& files, bool baseline) {
  if (files.size() > kMaxInventoryFiles) return unexpected(UpdateError::invalid_metadata("too many files"));
  auto const limit = baseline ? kBaselineInventoryByteLimit : kUpdateInventoryByteLimit;
  std::span<std::string_view const> const allowed =
      baseline ? std::span<std::string_view const>(kBaselineTopFolders)
               : std::span<std::string_view const>(kUpdateTopFolders);
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (auto const& [path, record] : files) {
    bool ok = is_inventory_path(path, allowed) && is_sha256_hex(record.sha256);
    if (ok) {
      // "data/A.txt" and "data/a.txt" are different map keys but one file on a case-insensitive
      // file system, so the second is refused. A path that cannot be lowered is refused too.
      auto lowered = to_lower_full(path);
      ok = lowered && seen.insert(std::move(*lowered)).second;
    }
    if (!ok) return unexpected(UpdateError::invalid_metadata("unsafe/colliding inventory path: " + path));
    // Overflow is tested first because a wrapped total could slip under the limit.
    if (__builtin_add_overflow(total, record.bytes, &total))
      return unexpected(UpdateError::invalid_metadata("inventory size overflow"));
    if (total > limit) return unexpected(UpdateError::invalid_metadata("inventory exceeds byte limit"));
  }
  return {};
}

}  // namespace mb::updates
