/*
 * Loads one language's JSON catalogue into a sorted table, all or nothing: any failed check gives
 * no table. The tag is vetted before it becomes part of a path, the file is read under a size
 * limit, and the parsed document must name the same tag before its strings are copied.
 */
#include "localization/translation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "core/files.h"
#include "core/json/json_reader.h"
#include "localization/locale.h"

namespace mb {

namespace {

constexpr std::size_t kMaxFileBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxEntries = 10'000;
constexpr std::size_t kMaxKeyBytes = 16'000;
constexpr std::size_t kMaxValueBytes = 32'000;

std::optional<std::string> read_catalogue(std::string const& path) {
  auto status = link_status(path);
  if (!status || !S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) > kMaxFileBytes)
    return std::nullopt;
  // O_NOFOLLOW: the file may have been swapped for a link since the check.
  auto fd = open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  // The read has its own limit because the file can grow after its size was checked.
  auto read = read_bounded(fd->get(), kMaxFileBytes);
  if (!read || read->exceeded) return std::nullopt;
  return std::move(read->bytes);
}

}  // namespace

std::optional<TranslationTable> load_translation_table(std::string const& folder, std::string_view tag) {
  // Only the known tags, so the name can never leave the folder.
  if (!is_supported_locale(tag)) return std::nullopt;
  auto bytes = read_catalogue(folder + "/" + std::string(tag) + ".json");
  if (!bytes) return std::nullopt;
  auto document = json::parse(*bytes);
  if (!document) return std::nullopt;

  auto const* locale = document->find("locale");
  auto const* strings = document->find("strings");
  if (locale == nullptr || locale->as_string() == nullptr || *locale->as_string() != tag) return std::nullopt;
  if (strings == nullptr || strings->as_object() == nullptr) return std::nullopt;
  auto const& members = *strings->as_object();
  if (members.size() > kMaxEntries) return std::nullopt;

  TranslationTable table;
  for (auto const& [key, value] : members) {
    auto const* text = value.as_string();
    if (key.size() > kMaxKeyBytes || text == nullptr || text->size() > kMaxValueBytes) return std::nullopt;
    // The end hint makes insertion cheap when keys arrive in sorted order; other orders still land
    // correctly. A key already in the table keeps its first text.
    table.emplace_hint(table.end(), key, *text);
  }
  return table;
}

}  // namespace mb
