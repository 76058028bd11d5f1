#pragma once
// The Dashboard tab: the connection and the stream's metrics side by side, the
// input-level and latency histories, the spectrum and a line of machine and
// process load, as many of these rows as the body's height allows; and the
// statistics refresh that feeds the last row.
//
// Thread: the screen loop's thread only.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-tui/term/widgets.hpp"
#include "sonvex-tui/tui/app.hpp"

namespace sonvex_tui::tui {

// Heights of the Dashboard's rows for a body height; 0 for a row left out.
struct DashboardRows {
  std::uint16_t status = 0;
  std::uint16_t history = 0;
  bool spectrum = false;    // at least 4 rows: all that is left
  bool statistics = false;  // 1 row at the bottom
  bool operator==(const DashboardRows&) const = default;
};
[[nodiscard]] DashboardRows dashboard_rows(std::uint16_t body_height);

// The values a history graph `columns` wide shows, oldest first: the newest
// ones, so that the last value drawn is the last one measured.
[[nodiscard]] std::vector<std::uint64_t> history_window(const std::deque<std::uint64_t>& history,
                                                        std::size_t columns);

// Refreshes the statistics first, then draws the rows into the body.
void render_dashboard(TuiApp& app, term::Buffer& frame, const term::Rect& body);

// Takes a new sample once the last one is 2000 ms old; true when a shown
// figure changed (CPU shares by more than 0.5, memory at all).
bool refresh_system_stats(TuiApp& app);

// "  " + the label padded to 10 characters in its colour, " ", the values.
[[nodiscard]] term::Line status_row(std::string_view label, theme::Rgb label_colour,
                                    term::Line values);
// A status_row of one value in bold.
[[nodiscard]] term::Line metric_row(std::string_view label, theme::Rgb label_colour,
                                    std::string value, theme::Rgb value_colour);
// "[" + n cells + "]", cell j full when j < n * percent / 100.
[[nodiscard]] term::Span percent_bar(std::uint32_t percent, theme::Rgb colour, std::size_t cells);
// n bands sampled from the first 64 values, each at most 1.
[[nodiscard]] std::vector<float> spectrum_bands(const std::vector<float>& spectrum, std::size_t n);
// The text cut to 24 columns (characters from U+3000 on count 2), with "…"
// when it had to stop short of 24.
[[nodiscard]] std::string cut_to_24_columns(std::string_view text);
// The latency graph's top for the history's peak.
[[nodiscard]] std::uint64_t latency_scale(std::uint64_t peak);

// The panels' lines, for tests.
// The connection lines for a panel `rows` high: all of them when they fit,
// else shorter forms that keep the local address in view.
[[nodiscard]] std::vector<term::Line> connection_lines(const TuiApp& app, std::size_t rows = 99);
[[nodiscard]] std::vector<term::Line> metrics_lines(const TuiApp& app);
[[nodiscard]] std::vector<term::Line> spectrum_lines(const TuiApp& app, std::uint16_t width,
                                                     std::uint16_t height);
[[nodiscard]] term::Line statistics_line(const TuiApp& app, std::uint16_t width);

}  // namespace sonvex_tui::tui
