#pragma once
// A frame of cells: each holds what one terminal column shows, its colours and
// whether it is bold. A wide character takes its cell and marks the next one as
// covered.
//
// Thread: one at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_tui::term {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// The terminal's own colour, its standard black, or a 24-bit colour.
struct Color {
  enum class Kind : std::uint8_t { Default, Black, Rgb };
  Kind kind = Kind::Default;
  Rgb rgb{};
  [[nodiscard]] static Color black() { return {Kind::Black, {}}; }
  [[nodiscard]] static Color of(Rgb rgb) { return {Kind::Rgb, rgb}; }
  bool operator==(const Color&) const = default;
};

struct Style {
  Color fg{};
  Color bg{};
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
  [[nodiscard]] std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  [[nodiscard]] std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  bool operator==(const Rect&) const = default;
};

struct Cell {
  std::string symbol = " ";  // one character (with its combining marks); empty when covered
  Style style{};
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint16_t width, std::uint16_t height);

  [[nodiscard]] Rect area() const { return {0, 0, width_, height_}; }
  [[nodiscard]] std::uint16_t width() const { return width_; }
  [[nodiscard]] std::uint16_t height() const { return height_; }
  [[nodiscard]] const Cell& at(std::uint16_t x, std::uint16_t y) const;
  [[nodiscard]] Cell& at(std::uint16_t x, std::uint16_t y);

  // Writes a text from (x, y) with the style, within `clip` (cut at its right
  // edge; a wide character that would cross it is left out). Returns the
  // column after the last one written.
  std::uint16_t set_text(std::uint16_t x, std::uint16_t y, std::string_view text,
                         const Style& style, const Rect& clip);
  // Sets the style of every cell of the area.
  void set_style(const Rect& area, const Style& style);

  // The row's symbols joined: what a terminal shows on that row.
  [[nodiscard]] std::string row_text(std::uint16_t y) const;

  bool operator==(const Buffer&) const = default;

 private:
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace sonvex_tui::term
