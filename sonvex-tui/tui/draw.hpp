#pragma once
// One frame of the screen, drawn anew from the state: header, tab bar, the
// selected tab's body and the help line. Every word comes from the text tables
// (a few fixed literals aside), every colour from the palette.
//
// Thread: the screen loop's thread only.
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-tui/term/widgets.hpp"
#include "sonvex-tui/tui/app.hpp"
#include "sonvex-tui/tui/layout.hpp"

namespace sonvex_tui::tui {

// The name of the platform the program was built for.
[[nodiscard]] std::string_view platform_name();

// Draws the whole frame; clamps app.log_scroll to what the Logs tab can show.
void draw_ui(TuiApp& app, term::Buffer& frame);

// The pieces, for tests.
[[nodiscard]] term::Line header_line(const TuiApp& app, std::uint16_t width);
[[nodiscard]] term::Line tab_bar_line(const TuiApp& app);
[[nodiscard]] term::Line help_line(const TuiApp& app);
[[nodiscard]] std::vector<term::Line> render_logs(const TuiApp& app,
                                                  const std::vector<std::string>& lines);
void render_logs_tab(TuiApp& app, term::Buffer& frame, const term::Rect& body);

// The panel frame of every tab: a border in surfaceVariant lifted to stand out
// on a dark terminal, with the title in primary bold; returns the inside.
term::Rect titled_block(const TuiApp& app, term::Buffer& frame, const term::Rect& area,
                        std::string_view title);
// tr of mode_usb, mode_web, mode_wifi, or mode_unknown for any other text.
[[nodiscard]] std::string mode_label(const TuiApp& app, std::string_view mode);

// Styles of the palette's roles.
[[nodiscard]] term::Style badge(theme::Rgb role);
[[nodiscard]] term::Style quiet_badge(const TuiApp& app);
[[nodiscard]] term::Style text_of(theme::Rgb role);
[[nodiscard]] term::Style bold_of(theme::Rgb role);

}  // namespace sonvex_tui::tui
