#pragma once
// The screen's four rows of areas and the tab titles, shared by drawing and
// the mouse hit test.
#include <array>
#include <string>

#include "sonvex-tui/term/buffer.hpp"

namespace sonvex_tui::tui {

struct TuiApp;

struct ScreenAreas {
  term::Rect header;   // 1 row
  term::Rect tab_bar;  // 1 row
  term::Rect body;     // at least 3 rows, all that is left
  term::Rect help;     // 1 row
};
[[nodiscard]] ScreenAreas screen_areas(const term::Rect& area);

// Dashboard, Audio, Chain, Connection, Logs in the screen's language.
[[nodiscard]] std::array<std::string, 5> tab_titles(const TuiApp& app);

}  // namespace sonvex_tui::tui
