/*
 * Keeps a frame as one vector of cells and writes styled text into it. char_width decides how many
 * columns a character takes; the second column of a wide one gets an empty symbol, so joining a
 * row's symbols adds nothing for it.
 */
#include "sonvex-tui/term/buffer.hpp"

#include <algorithm>

#include "sonvex-tui/term/text.hpp"

namespace sonvex_tui::term {

Buffer::Buffer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), cells_(static_cast<std::size_t>(width) * height) {}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  // Rows lie one after another: at width 80, (3, 2) is cell 163. Nothing is checked, so x must be
  // below the width and y below the height.
  return cells_[static_cast<std::size_t>(y) * width_ + x];
}
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  return cells_[static_cast<std::size_t>(y) * width_ + x];
}

std::uint16_t Buffer::set_text(std::uint16_t x, std::uint16_t y, std::string_view text,
                               const Style& style, const Rect& clip) {
  const int right = std::min<int>(clip.right(), width_);
  if (y >= height_ || y < clip.y || y >= clip.bottom()) return x;
  int col = x;
  int last = -1;  // the cell that took the previous character, for combining marks
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = drawable(next_code_point(text, i));
    int w = char_width(c);
    if (w == 0) {
      // A character of zero width joins the cell written last; with none written yet it is
      // dropped.
      if (last >= 0) append_utf8(at(static_cast<std::uint16_t>(last), y).symbol, c);
      continue;
    }
    // With right at 10, a wide character at column 9 reaches 11 and ends the text there, even if a
    // narrower one follows.
    if (col + w > right) break;
    // Characters left of the clip are not drawn but still advance col, so the visible part keeps
    // its place.
    if (col >= clip.x) {
      // A wide character half overwritten loses both halves.
      if (at(static_cast<std::uint16_t>(col), y).symbol.empty() && col > 0) {
        at(static_cast<std::uint16_t>(col - 1), y).symbol = " ";
      }
      Cell& cell = at(static_cast<std::uint16_t>(col), y);
      cell.symbol.clear();
      append_utf8(cell.symbol, c);
      cell.style = style;
      if (w == 2) {
        Cell& covered = at(static_cast<std::uint16_t>(col + 1), y);
        covered.symbol.clear();
        covered.style = style;
      } else if (col + 1 < width_ && at(static_cast<std::uint16_t>(col + 1), y).symbol.empty()) {
        at(static_cast<std::uint16_t>(col + 1), y).symbol = " ";
      }
      last = col;
    }
    col += w;
  }
  return static_cast<std::uint16_t>(std::max(col, static_cast<int>(x)));
}

void Buffer::set_style(const Rect& area, const Style& style) {
  for (int y = area.y; y < std::min<int>(area.bottom(), height_); ++y) {
    for (int x = area.x; x < std::min<int>(area.right(), width_); ++x) {
      at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).style = style;
    }
  }
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < width_; ++x) out += at(x, y).symbol;
  return out;
}

}  // namespace sonvex_tui::term
