#pragma once
// The text a plugin's hotkey callback receives for one press or release:
//   {"shortcut":"shift+control+KeyK","id":123,"state":"Pressed"}
// with the modifiers in the fixed order shift, control, alt, super.
//
// Thread: any.
#include <string>

#include "sonvex-core/terminal/hotkey.hpp"

namespace sonvex::shell {

// "shift+control+alt+super+" (those present) followed by the W3C key code.
[[nodiscard]] std::string canonical_shortcut(const sonvex_core::terminal::Hotkey& hotkey);
[[nodiscard]] std::string hotkey_event_text(const sonvex_core::terminal::Hotkey& hotkey,
                                            bool pressed);

}  // namespace sonvex::shell
