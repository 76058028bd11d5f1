#pragma once
// The bodies of the Audio, Chain and Connection tabs: lists inside a panel,
// the selected row highlighted with ">".
//
// Thread: the screen loop's thread only.
#include <cstdint>
#include <string>
#include <string_view>

#include "sonvex-tui/term/widgets.hpp"
#include "sonvex-tui/tui/app.hpp"

namespace sonvex_tui::tui {

inline constexpr std::size_t kConnectionFields = 5;

// " on " as a primary badge, " off " as a quiet one.
[[nodiscard]] term::Span switch_badge(const TuiApp& app, bool on);
// " [" + cells + "]" for a body `width` wide: width - 34 cells (8 to 24),
// filled by the value's share of low..high; empty below 40 columns.
[[nodiscard]] std::string value_bar(std::uint16_t width, double value, double low, double high);
// The display name of a processing-chain entry.
[[nodiscard]] std::string chain_item_label(const TuiApp& app, std::string_view entry);

// The rows, for tests and drawing.
[[nodiscard]] std::vector<term::Line> audio_rows(const TuiApp& app, std::uint16_t width);
[[nodiscard]] std::vector<term::Line> chain_rows(const TuiApp& app);
[[nodiscard]] std::vector<term::Line> connection_rows(const TuiApp& app);

void render_audio_tab(const TuiApp& app, term::Buffer& frame, const term::Rect& body);
void render_chain_tab(const TuiApp& app, term::Buffer& frame, const term::Rect& body);
void render_connection_tab(const TuiApp& app, term::Buffer& frame, const term::Rect& body);

}  // namespace sonvex_tui::tui
