// Opening links and files with the desktop's default programs, and showing a
// file in its folder. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace mb::fw {

// Only http, https and mailto addresses are opened.
Result<void> open_url(std::string const& url);
Result<void> open_path(std::filesystem::path const& path);
Result<void> reveal_item_in_dir(std::filesystem::path const& path);

}  // namespace mb::fw

#include <memory>
namespace mb::fw {
class Plugin;
std::unique_ptr<Plugin> opener_plugin();
}  // namespace mb::fw
