// The open-file limit (RLIMIT_NOFILE). The desktop's usual soft limit is far
// below what many windows hold, so the host raises its own to the hard limit
// at start; every program it starts gets the user's limit back, since a
// program may rely on it (select() takes no descriptor past 1023).
#pragma once

#include <cstddef>

namespace mb {

// Raises the soft limit to the hard limit and keeps the one it found as the
// user's. Once, at start, before the process has any other thread or child.
// Children that libraries fork get the user's limit back as well.
void raise_open_file_limit();

// Sets the user's limit again; nothing before raise_open_file_limit.
// Async-signal-safe: for a child between fork and exec, and for an image
// that replaces the process.
void restore_user_open_file_limit() noexcept;

// Whether at least `reserve` descriptors stay free below the soft limit.
// The open ones are counted only near it; false when they cannot be counted
// for want of a descriptor.
bool leaves_descriptor_reserve(std::size_t reserve);

}  // namespace mb
