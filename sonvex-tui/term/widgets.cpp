/*
 * Draws text lines, lists, boxes and bar charts into a Buffer and divides rectangles into rows or
 * halves. Text reaches the buffer through set_text(), which is handed the area to stay within;
 * paragraphs, list rows and block titles go through render_line(). Nothing is kept between calls,
 * so a list's scroll position follows from its selection and height alone.
 */
#include "sonvex-tui/term/widgets.hpp"

#include <algorithm>

#include "sonvex-tui/term/text.hpp"

namespace sonvex_tui::term {

// Each span starts at the column set_text() returned for the one before; cells right of the last
// span are left untouched.
void render_line(Buffer& buffer, const Rect& area, const Line& line) {
  if (area.empty()) return;
  std::uint16_t x = area.x;
  for (const auto& span : line) {
    if (x >= area.right()) break;
    x = buffer.set_text(x, area.y, span.text, span.style, area);
  }
}

void render_paragraph(Buffer& buffer, const Rect& area, const std::vector<Line>& lines) {
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
    Rect row{area.x, static_cast<std::uint16_t>(area.y + i), area.width, 1};
    render_line(buffer, row, lines[i]);
  }
}

void render_list(Buffer& buffer, const Rect& area, const std::vector<Line>& rows,
                 const std::optional<ListHighlight>& highlight) {
  if (area.empty()) return;
  std::size_t first = 0;
  // Scrolls just far enough to put the selection on the last row: selected 5 in height 3 starts at
  // row 3.
  if (highlight && highlight->selected >= area.height)
    first = highlight->selected - area.height + 1;
  const auto indent = highlight ? static_cast<std::uint16_t>(display_width(highlight->symbol)) : 0;
  for (std::size_t i = first; i < rows.size() && i - first < area.height; ++i) {
    Rect row{area.x, static_cast<std::uint16_t>(area.y + (i - first)), area.width, 1};
    const bool selected = highlight && highlight->selected == i;
    // Styles the full width first, so the highlight reaches past the end of the text.
    if (selected) buffer.set_style(row, highlight->style);
    std::uint16_t x = row.x;
    if (highlight) {
      if (selected) buffer.set_text(x, row.y, highlight->symbol, highlight->style, row);
      // Stops at the right edge, or the width computed below would wrap below zero.
      x = static_cast<std::uint16_t>(std::min<int>(x + indent, row.right()));
    }
    Rect rest{x, row.y, static_cast<std::uint16_t>(row.right() - x), 1};
    if (!selected) {
      render_line(buffer, rest, rows[i]);
      continue;
    }
    // The selected row keeps its spans' texts in the highlight's colours.
    Line lit = rows[i];
    for (auto& span : lit) span.style = highlight->style;
    render_line(buffer, rest, lit);
  }
}

// Returns the area inside the border: 10 by 4 at (0, 0) leaves 8 by 2 at (1, 1). With a side
// shorter than 2 nothing is drawn and the result has no size.
Rect render_block(Buffer& buffer, const Rect& area, const Line& title, const Style& border) {
  if (area.width < 2 || area.height < 2) return {area.x, area.y, 0, 0};
  const auto right = static_cast<std::uint16_t>(area.right() - 1);
  const auto bottom = static_cast<std::uint16_t>(area.bottom() - 1);
  for (std::uint16_t x = area.x; x <= right; ++x) {
    const char* top = x == area.x ? "┌" : x == right ? "┐" : "─";
    const char* low = x == area.x ? "└" : x == right ? "┘" : "─";
    buffer.set_text(x, area.y, top, border, area);
    buffer.set_text(x, bottom, low, border, area);
  }
  for (std::uint16_t y = static_cast<std::uint16_t>(area.y + 1); y < bottom; ++y) {
    buffer.set_text(area.x, y, "│", border, area);
    buffer.set_text(right, y, "│", border, area);
  }
  // The title sits on the top border between the corners.
  render_line(buffer,
              {static_cast<std::uint16_t>(area.x + 1), area.y,
               static_cast<std::uint16_t>(area.width - 2), 1},
              title);
  return {static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
          static_cast<std::uint16_t>(area.width - 2), static_cast<std::uint16_t>(area.height - 2)};
}

// Bars grow upwards from the bottom row, one column for each value from the left. With height 2
// and max 100, a value of 75 makes 75 * 2 * 8 / 100 = 12 eighths: a full cell below and a half
// cell above.
void render_sparkline(Buffer& buffer, const Rect& area, const std::vector<std::uint64_t>& values,
                      std::uint64_t max, const Style& style) {
  static constexpr const char* kEighths[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (area.empty()) return;
  // A max of 0 would divide by zero below.
  max = std::max<std::uint64_t>(max, 1);
  for (std::size_t i = 0; i < values.size() && i < area.width; ++i) {
    // Height in eighths of a cell, at most the whole area.
    std::uint64_t eighths = std::min<std::uint64_t>(values[i], max) * area.height * 8 / max;
    for (std::uint16_t r = 0; r < area.height; ++r) {
      const auto y = static_cast<std::uint16_t>(area.bottom() - 1 - r);
      std::uint64_t here = eighths > r * 8u ? std::min<std::uint64_t>(eighths - r * 8u, 8) : 0;
      buffer.set_text(static_cast<std::uint16_t>(area.x + i), y, kEighths[here], style, area);
    }
  }
}

std::vector<Rect> split_vertical(const Rect& area, const std::vector<Constraint>& constraints) {
  std::vector<int> heights(constraints.size(), 0);
  int fixed = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const auto& c = constraints[i];
    // Percentages round down: 50 of height 11 gives 5.
    heights[i] = c.kind == Constraint::Kind::Percentage ? area.height * c.value / 100 : c.value;
    fixed += heights[i];
  }
  int spare = area.height - fixed;
  // The first Min takes all the spare rows; without one they stay unassigned at the bottom.
  if (spare > 0) {
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind == Constraint::Kind::Min) {
        heights[i] += spare;
        spare = 0;
        break;
      }
    }
  }
  // Too short: take rows away from the last ones first.
  for (std::size_t i = constraints.size(); spare < 0 && i-- > 0;) {
    // For heights 1, 3, 1 in 3 rows, spare is -2: the last loses 1 and the middle 1, leaving 1, 2,
    // 0.
    int cut = std::min(heights[i], -spare);
    heights[i] -= cut;
    spare += cut;
  }
  std::vector<Rect> out;
  int y = area.y;
  for (int h : heights) {
    out.push_back(
        {area.x, static_cast<std::uint16_t>(y), area.width, static_cast<std::uint16_t>(h)});
    y += h;
  }
  return out;
}

// The right half gets the odd column: width 11 splits into 5 and 6.
std::pair<Rect, Rect> split_halves(const Rect& area) {
  const auto left = static_cast<std::uint16_t>(area.width / 2);
  return {{area.x, area.y, left, area.height},
          {static_cast<std::uint16_t>(area.x + left), area.y,
           static_cast<std::uint16_t>(area.width - left), area.height}};
}

}  // namespace sonvex_tui::term
