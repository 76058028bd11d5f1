#pragma once
// The key strings a terminal type declares in the terminfo database, for
// terminals whose arrows and BackTab differ from the xterm forms the input
// decoder knows by itself.
//
// Thread: the screen loop's thread, before the loop (the database reader keeps
// global state).
#include <string>
#include <vector>

#include "sonvex-tui/term/input.hpp"

namespace sonvex_tui::term {

// The escape-led strings of Up, Down, Left, Right and BackTab for the type
// (TERM when null); empty when the database does not know it.
[[nodiscard]] std::vector<KeyString> terminfo_keys(const char* terminal_type);

}  // namespace sonvex_tui::term
