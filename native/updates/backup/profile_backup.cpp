/*
 * Turns absolute backup paths into paths relative to a root and decides which relative paths are
 * portable enough to pack. Both split the text into names and judge each one by itself, so a rule
 * is never met or missed across a separator. The two are independent: a relative path that the
 * first accepts, such as one with capitals, may still fail the second.
 */
#include "updates/backup/profile_backup.h"

#include <vector>

#include "core/text_parts.h"
#include "core/unicode.h"
#include "updates/path_walk.h"

namespace mb::updates {
namespace {

bool is_reserved_stem(std::string_view stem) {
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

bool is_portable_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.') return false;
  for (char const c : name) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // The stem ends at the first dot, so "con.tar.gz" is refused as "con", while "com10" and "com0"
  // pass. Without a dot the whole name is the stem.
  return !is_reserved_stem(name.substr(0, name.find('.')));
}

}  // namespace

Result<std::string, UpdateError> backup_relative_path(std::string_view root, std::string_view path) {
  auto const root_names = path_names(root);
  auto const names = path_names(path);
  bool const same_anchor = root.starts_with('/') == path.starts_with('/');
  if (!same_anchor || names.size() < root_names.size()) {
    return unexpected(UpdateError::invalid_metadata("backup path escaped root"));
  }
  // Whole names are compared, so "/data/ab" is not taken to lie below "/data/a".
  for (std::size_t i = 0; i < root_names.size(); ++i) {
    if (names[i] != root_names[i]) return unexpected(UpdateError::invalid_metadata("backup path escaped root"));
  }
  std::string relative;
  for (std::size_t i = root_names.size(); i < names.size(); ++i) {
    auto const name = names[i];
    if (name == ".." || name.find('\\') != std::string_view::npos || !is_valid_utf8(name)) {
      return unexpected(UpdateError::unsafe_profile_path());
    }
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  return relative;
}

bool is_portable_relative_path(std::string_view text) {
  if (text.empty()) return false;
  for (auto const name : TextParts(text, '/')) {
    if (!is_portable_name(name)) return false;
  }
  return true;
}

}  // namespace mb::updates
