#include "profile/settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <bitset>
#include <span>

#include "core/files.h"
#include "core/function_ref.h"
#include "core/json/json_cursor.h"

namespace mb {
namespace {

using json::Cursor;
using json::ReadError;
using json::ReadStatus;

using MemberReader = FunctionRef<ReadStatus(std::size_t member, Cursor&)>;

struct RecordForm {
  std::string_view name;  // for "struct Name"
  std::span<std::string_view const> members;
  std::size_t min_elements;  // array form: elements that must be there
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A record in object form (members in any order, unlisted ones skipped,
// a listed one twice fails) or array form (members in declared order).
ReadStatus read_record(Cursor& cursor, RecordForm const& form, MemberReader member) {
  std::string_view const text = cursor.text();
  std::size_t at = cursor.offset();
  while (at < text.size() && is_space(text[at])) ++at;
  char const first = at < text.size() ? text[at] : '\0';
  if (first == '{') {
    std::bitset<8> seen;
    return cursor.read_map([&](std::string_view key, Cursor& inner) -> ReadStatus {
      for (std::size_t i = 0; i < form.members.size(); ++i) {
        if (form.members[i] != key) continue;
        if (seen[i]) return unexpected(inner.error("duplicate field `" + std::string(key) + "`"));
        seen[i] = true;
        return member(i, inner);
      }
      return inner.skip();
    });
  }
  if (first == '[') {
    std::size_t count = 0;
    MB_TRY(cursor.read_array([&](Cursor& inner) -> ReadStatus {
      if (count == form.members.size()) return unexpected(inner.error("trailing characters"));
      return member(count++, inner);
    }));
    if (count < form.min_elements) {
      return unexpected(cursor.error("invalid length " + std::to_string(count) + ", expected struct " +
                                     std::string(form.name)));
    }
    return {};
  }
  return unexpected(cursor.invalid_type("struct " + std::string(form.name)));
}

template <class T>
ReadStatus assign(Result<T, ReadError> read, std::optional<T>& out) {
  if (!read) return unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

// Absent and null both mean none.
ReadStatus nullable_string(Cursor& cursor, std::optional<std::string>& out) {
  auto null = cursor.read_null();
  if (!null) return unexpected(std::move(null).error());
  if (*null) return {};
  return assign(cursor.read_string(), out);
}

ReadStatus nullable_bool(Cursor& cursor, std::optional<bool>& out) {
  auto null = cursor.read_null();
  if (!null) return unexpected(std::move(null).error());
  if (*null) return {};
  return assign(cursor.read_bool(), out);
}

ReadStatus nullable_u32(Cursor& cursor, std::optional<std::uint32_t>& out) {
  auto null = cursor.read_null();
  if (!null) return unexpected(std::move(null).error());
  if (*null) return {};
  return assign(cursor.read_u32(), out);
}

constexpr std::array<std::string_view, 5> kValuesMembers = {
    "ui.language", "appearance.palette", "appearance.animatedStars", "appearance.uiScale", "appearance.chatScale"};
constexpr std::array<std::string_view, 1> kSettingsMembers = {"values"};
constexpr std::array<std::string_view, 4> kAppearanceMembers = {"palette", "animatedStars", "uiScale", "chatScale"};
constexpr std::array<std::string_view, 2> kWorkspaceMembers = {"appearance", "uiLanguagePreference"};

ReadStatus read_values(Cursor& cursor, SettingsValues& out) {
  return read_record(cursor, {"Values", kValuesMembers, 0}, [&](std::size_t member, Cursor& inner) -> ReadStatus {
    switch (member) {
      case 0: return nullable_string(inner, out.ui_language);
      case 1: return nullable_string(inner, out.palette);
      case 2: return nullable_bool(inner, out.animated_stars);
      case 3: return nullable_u32(inner, out.ui_scale);
      default: return nullable_u32(inner, out.chat_scale);
    }
  });
}

ReadStatus read_settings(Cursor& cursor, Settings& out) {
  bool has_values = false;
  MB_TRY(read_record(cursor, {"Settings", kSettingsMembers, 1}, [&](std::size_t, Cursor& inner) -> ReadStatus {
    has_values = true;
    return read_values(inner, out.values);
  }));
  if (!has_values) return unexpected(cursor.error("missing field `values`"));
  return {};
}

ReadStatus read_appearance(Cursor& cursor, Appearance& out) {
  return read_record(cursor, {"Appearance", kAppearanceMembers, 0},
                     [&](std::size_t member, Cursor& inner) -> ReadStatus {
                       switch (member) {
                         case 0: {
                           // null is no palette here: the whole file is refused.
                           auto palette = inner.read_string();
                           if (!palette) return unexpected(std::move(palette).error());
                           out.palette = std::move(*palette);
                           return {};
                         }
                         case 1: return nullable_bool(inner, out.animated_stars);
                         case 2: return nullable_u32(inner, out.ui_scale);
                         default: return nullable_u32(inner, out.chat_scale);
                       }
                     });
}

ReadStatus read_workspace(Cursor& cursor, Workspace& out) {
  return read_record(cursor, {"Workspace", kWorkspaceMembers, 0},
                     [&](std::size_t member, Cursor& inner) -> ReadStatus {
                       if (member == 0) return read_appearance(inner, out.appearance);
                       return nullable_string(inner, out.ui_language_preference);
                     });
}

template <class T>
std::optional<T> parse_document(std::string_view text, ReadStatus (*read)(Cursor&, T&)) {
  // Skipped members may nest to any depth; skipping is iterative.
  Cursor cursor(text, json::kNoDepthLimit);
  T record;
  if (!read(cursor, record) || !cursor.finish()) return std::nullopt;
  return record;
}

std::optional<std::string> read_regular_file(std::filesystem::path const& path) {
  auto status = link_status(path.string());
  if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
  // O_NOFOLLOW: a link swapped in after the check is refused too.
  auto fd = open_file(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto opened = fd_status(fd->get());
  if (!opened || !S_ISREG(opened->st_mode)) return std::nullopt;
  auto text = read_whole(fd->get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) { return parse_document<Settings>(text, read_settings); }

std::optional<Workspace> parse_workspace(std::string_view text) {
  return parse_document<Workspace>(text, read_workspace);
}

std::optional<Settings> read_settings_file(std::filesystem::path const& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  return parse_settings(*text);
}

std::optional<Workspace> read_workspace_preferences(std::filesystem::path const& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  return parse_workspace(*text);
}

bool persist_intent_exists(std::filesystem::path const& data_dir) {
  return path_status((data_dir / kPersistIntentFile).string()).has_value();
}

}  // namespace mb
