// What new windows and dialogs leave of the open-file limit. Past the limit
// the toolkit does not fail, it aborts: GLib asserts when it cannot open what
// a spawn of a web process needs, or a wake-up for a new main context. So a
// window or a dialog is made only while a reserve of descriptors stays free
// for what it takes and for the toolkit's own needs after it.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace mb::fw {

// A window holds about 4 descriptors once its page runs and a few more
// while its web process starts (made with 7 free, aborted with 3); the first
// file dialog takes about 11 (its folder listing and monitors). About three
// times the larger: other threads open files meanwhile (the frontend
// scheme's reads, the agent's pipes at a restart).
inline constexpr std::size_t kDescriptorReserve = 32;

// What a window still takes after it is made, while its web process starts
// and connects: a descriptor or so, counted as 4. Promised until its first
// page commits, so that windows made one right after another are not all
// let through by the same count.
inline constexpr std::size_t kStartingWindowDescriptors = 4;

// Fails with "failed to <doing>: Too many open files" when fewer than the
// reserve and what is promised stay free. Called on the main thread right
// before the window or dialog is made there, so that each check sees what
// the one before took.
Result<void> keep_descriptor_reserve(std::string_view doing);

// Main thread: descriptors that something made will take later, counted by
// every check until settled.
void promise_descriptors(std::size_t count);
void settle_descriptors(std::size_t count);

}  // namespace mb::fw
