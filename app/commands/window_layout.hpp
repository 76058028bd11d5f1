#pragma once
// The main window's layout word from the front end: the full window or the
// one-line pocket bar. Words are compared exactly.
//
// Log target: sonvex::macos_window.
#include <string_view>

namespace sonvex::macos_window {

enum class WindowLayout { Full = 0, Pocket = 1 };

// "pocket" → Pocket, "full" → Full; anything else → Full after the warning
// "unknown window layout "{}", using the full one".
[[nodiscard]] WindowLayout parse_window_layout(std::string_view word);

}  // namespace sonvex::macos_window
