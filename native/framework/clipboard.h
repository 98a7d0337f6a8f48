// The system clipboard's text for native code. Any thread: the work is done
// on the main thread. Errors carry a display text.
#pragma once

#include <string>

#include "core/result.h"

namespace mb::fw {

Result<void> write_clipboard_text(std::string text);
// Empty text when the clipboard holds no text.
Result<std::string> read_clipboard_text();

}  // namespace mb::fw

#include <memory>
namespace mb::fw {
class Plugin;
std::unique_ptr<Plugin> clipboard_plugin();
}  // namespace mb::fw
