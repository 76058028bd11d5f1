/*
 * Turns the difference between two cell buffers into escape sequences and sends them to a backend.
 * Terminal::draw() has the caller paint a new buffer, frame_bytes() compares it with the frame
 * kept from the last successful write, and the new buffer replaces that one once the backend has
 * accepted the bytes.
 */
#include "sonvex-tui/term/terminal.hpp"

#include <fmt/format.h>

#include "sonvex-tui/term/text.hpp"

namespace sonvex_tui::term {
namespace {

void append_color(std::string& out, const Color& c, int base) {
  switch (c.kind) {
    case Color::Kind::Default:
      return;
    case Color::Kind::Black:
      out += fmt::format(";{}", base);
      return;
    case Color::Kind::Rgb:
      // The extended colour selectors lie 8 above the base: 38 for the foreground, 48 for the
      // background.
      out += fmt::format(";{};2;{};{};{}", base + 8, c.rgb.r, c.rgb.g, c.rgb.b);
      return;
  }
}

std::string sgr(const Style& style) {
  // The leading 0 resets first, so bold or a colour of the previous style cannot linger.
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  append_color(out, style.fg, 30);
  append_color(out, style.bg, 40);
  out += 'm';
  return out;
}

}  // namespace

std::string frame_bytes(const Buffer& shown, const Buffer& next, bool full) {
  std::string out;
  if (full) out += "\x1b[0m\x1b[2J";
  const Style plain{};
  Style current = plain;
  int cursor_x = -1;
  int cursor_y = -1;
  for (std::uint16_t y = 0; y < next.height(); ++y) {
    int skip = 0;
    for (std::uint16_t x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (skip > 0) {
        --skip;
        continue;
      }
      if (cell.symbol.empty()) continue;  // covered by the wide character before it
      std::size_t first = 0;
      const int w = char_width(next_code_point(cell.symbol, first));
      skip = w > 1 ? w - 1 : 0;
      // full is tested first because shown may then have another size, and reading it at x, y
      // could go outside it.
      if (!full && shown.at(x, y) == cell &&
          (skip == 0 || (x + 1 < next.width() && shown.at(x + 1, y) == next.at(x + 1, y)))) {
        continue;
      }
      // Printing moves the cursor by itself, so neighbouring changed cells share one position
      // sequence, which counts from 1.
      if (cursor_x != x || cursor_y != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (cell.style != current) {
        out += sgr(cell.style);
        current = cell.style;
      }
      out += cell.symbol;
      cursor_x = x + (w > 0 ? w : 1);
      cursor_y = y;
    }
  }
  if (!out.empty() && current != plain) out += "\x1b[0m";
  return out;
}

std::expected<void, std::string> Terminal::draw(const std::function<void(Buffer&)>& paint) {
  auto size = backend_.size();
  if (!size) return std::unexpected(std::move(size.error()));
  Buffer next(size->width, size->height);
  paint(next);
  const bool full = !drawn_ || shown_.width() != next.width() || shown_.height() != next.height();
  auto bytes = frame_bytes(shown_, next, full);
  if (!bytes.empty()) {
    if (auto written = backend_.write(bytes); !written) return written;
  }
  shown_ = std::move(next);
  drawn_ = true;
  return {};
}

}  // namespace sonvex_tui::term
