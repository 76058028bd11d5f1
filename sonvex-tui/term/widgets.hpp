#pragma once
// What screens are built of: styled spans on lines, paragraphs that never wrap
// (cut at the right edge), lists with a highlighted selection, bordered panels
// with a title, sparklines and vertical splits.
//
// Thread: one at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sonvex-tui/term/buffer.hpp"

namespace sonvex_tui::term {

struct Span {
  std::string text;
  Style style{};
  bool operator==(const Span&) const = default;
};
using Line = std::vector<Span>;

// Draws the spans one after the other on the area's first row.
void render_line(Buffer& buffer, const Rect& area, const Line& line);
// One line per row from the top; lines beyond the area are not drawn.
void render_paragraph(Buffer& buffer, const Rect& area, const std::vector<Line>& lines);

struct ListHighlight {
  std::size_t selected = 0;
  Style style{};
  std::string symbol;  // drawn before the selected row; the others get blanks as wide
};
// One row per item. With a highlight, the selected row is drawn across the
// whole width in its style and the list scrolls so that it stays visible;
// without one the items are shown from the first.
void render_list(Buffer& buffer, const Rect& area, const std::vector<Line>& rows,
                 const std::optional<ListHighlight>& highlight);

// A single-line border on all four sides with the title at the left of the top
// border; returns the inside (the area less one cell on each side).
Rect render_block(Buffer& buffer, const Rect& area, const Line& title, const Style& border);

// One column per value from the left, heights in eighths of a cell relative to
// `max` (at least 1); values beyond the width are not drawn.
void render_sparkline(Buffer& buffer, const Rect& area, const std::vector<std::uint64_t>& values,
                      std::uint64_t max, const Style& style);

// Heights of a vertical split.
struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage };
  Kind kind = Kind::Length;
  std::uint16_t value = 0;
  [[nodiscard]] static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  [[nodiscard]] static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  [[nodiscard]] static Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};
// Splits the area top to bottom: exact and percentage rows first, the rows
// left over go to the Min rows (the first one takes them); when the area is
// too short the later rows shrink first.
[[nodiscard]] std::vector<Rect> split_vertical(const Rect& area,
                                               const std::vector<Constraint>& constraints);
// Two halves of 50 % of the width, left and right.
[[nodiscard]] std::pair<Rect, Rect> split_halves(const Rect& area);

}  // namespace sonvex_tui::term
