/*
 * Gathers facts about the machine into one JSON object for the agent. collect_agent_environment
 * drives the rest: it turns PATH and the home folder into a list of directories, looks for a fixed
 * set of tools there, and adds the version, shell and languages. Each source that cannot be read
 * falls back to another or is left out, so the collection reports no error of its own. Nothing is
 * cached: each call reads the environment and the files again.
 */
#include "agent/agent_environment.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/passwd_home.h"
#include "core/text_parts.h"
#include "core/unicode.h"
#include "core/utf8_error.h"
#include "localization/locale.h"

namespace mb {
namespace {

constexpr std::size_t kMaxPathPieces = 128;
constexpr std::size_t kReleaseFileCap = 1 << 20;
// The order here is the order in the report. python3 and python are separate names, so both may be
// listed.
constexpr std::string_view kProbedTools[] = {"git", "node",   "npm",  "python3", "python", "rg",     "uv",
                                             "bun", "pnpm",   "yarn", "cargo",   "go",     "dotnet", "cmake"};

std::optional<std::string> env_value(char const* name) {
  char const* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// An empty HOME counts as unset; otherwise ".local/bin" would be looked up directly under "/".
std::optional<std::string> home_directory() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  return passwd_home();
}

std::optional<std::string> read_release_file(char const* path) {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO without a writer.
  auto file = open_file(path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto read = read_bounded(file->get(), kReleaseFileCap);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

// The distribution's own number comes first, the kernel release last. A key that is present but
// empty still ends the search, since release_value returns an empty string for it and not none.
std::string os_version() {
  if (auto text = read_release_file("/etc/os-release")) {
    if (auto value = release_value(*text, "VERSION_ID")) return *value;
  }
  if (auto text = read_release_file("/etc/lsb-release")) {
    if (auto value = release_value(*text, "DISTRIB_RELEASE")) return *value;
  }
  utsname name{};
  if (uname(&name) == 0) return name.release;
  return {};
}

}  // namespace

std::vector<std::string> tool_search_directories(std::optional<std::string_view> path,
                                                 std::optional<std::string> const& home) {
  std::vector<std::string> directories;
  if (path) {
    for (auto const piece : TextParts(*path, ':')) {
      if (directories.size() >= kMaxPathPieces) break;
      // Relative and empty pieces are skipped, so the result does not depend on the current
      // folder. They do not count towards the cap, and neither do the fixed folders added below.
      if (piece.starts_with('/')) directories.emplace_back(piece);
    }
  }
  // The agent reports the same folders on every desktop it runs on, so a
  // Homebrew prefix is listed here too; where it does not exist no tool is found in it.
  directories.emplace_back("/opt/homebrew/bin");
  directories.emplace_back("/usr/local/bin");
  if (home) directories.push_back(*home + "/.local/bin");
  return directories;
}

std::vector<std::string> find_tools(std::vector<std::string> const& directories) {
  std::vector<std::string> found;
  for (std::string_view tool : kProbedTools) {
    for (auto const& directory : directories) {
      auto status = path_status(directory + "/" + std::string(tool));
      // Any one execute bit is enough, so a listed tool is not necessarily one this user may run.
      if (status && S_ISREG(status->st_mode) && (status->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        found.emplace_back(tool);
        // The first hit settles the tool, so directories listed twice never report it twice.
        break;
      }
    }
  }
  return found;
}

std::optional<std::string> release_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view const line = text.substr(start, end - start);
    // The '=' must follow the key directly: "VERSION" does not match the line VERSION_ID="22.04",
    // while "VERSION_ID" gives 22.04. Testing the key first also keeps substr within the line.
    if (line.starts_with(key) && line.substr(key.size()).starts_with('=')) {
      std::string value;
      for (char c : line.substr(key.size() + 1)) {
        if (c != '"') value.push_back(c);
      }
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

json::Value collect_agent_environment() {
  auto const path = env_value("PATH");
  // The view points into `path`, which must stay alive during this call; the returned directories
  // are copies.
  auto const directories = tool_search_directories(path ? std::optional<std::string_view>(*path) : std::nullopt,
                                                   home_directory());
  json::Array tools;
  for (auto& tool : find_tools(directories)) tools.emplace_back(std::move(tool));
  std::string shell = "/bin/sh";
  // A SHELL that is not valid UTF-8 is replaced as a whole, since a repaired path would name
  // another file. The version below is only shown as text, so utf8_lossy will do there.
  if (auto value = env_value("SHELL"); value && is_valid_utf8(*value)) shell = std::move(*value);
  json::Array languages;
  for (auto& language : locale_candidates_from_env()) languages.emplace_back(std::move(language));
  return json::Value(json::Object{
      {"os", "Linux"},
      {"version", utf8_lossy(os_version())},
      {"architecture", "x64"},
      {"shell", std::move(shell)},
      {"tools", std::move(tools)},
      {"systemLanguages", std::move(languages)},
  });
}

}  // namespace mb
