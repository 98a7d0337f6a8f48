// A description of the machine for the agent service's bootstrap: the
// operating system's version, the shell, the developer tools found on the
// search path and the user's language candidates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"

namespace mb {

// PATH's absolute pieces (at most 128, duplicates kept), then
// "/opt/homebrew/bin", "/usr/local/bin" and HOME/.local/bin when there is a home.
std::vector<std::string> tool_search_directories(std::optional<std::string_view> path,
                                                 std::optional<std::string> const& home);

// The probed names that are an executable regular file (links followed) in
// one of the directories, in probe order.
std::vector<std::string> find_tools(std::vector<std::string> const& directories);

// The value after "KEY=" on the first line that starts with it, without any
// double quote; none when no line does.
std::optional<std::string> release_value(std::string_view text, std::string_view key);

// {"architecture", "os", "shell", "systemLanguages", "tools", "version"}.
json::Value collect_agent_environment();

}  // namespace mb
