// What a launch of the agent service reports while it runs: a title and a
// detail in the source language. Whoever starts the launch decides where the
// texts go (the startup window), so the launcher knows no window.
#pragma once

#include <functional>
#include <string_view>

namespace mb {

// Any thread; a report nobody shows is lost silently.
using LaunchStatus = std::function<void(std::string_view title, std::string_view detail)>;

struct LaunchStatusText {
  std::string_view title;
  std::string_view detail;
};
inline constexpr LaunchStatusText kStatusPreparing = {
    "Preparing your workspace", "Checking your update and protecting your saved work."};
inline constexpr LaunchStatusText kStatusStarting = {
    "Starting your assistant", "Your projects and conversations are ready to come into view."};

}  // namespace mb
