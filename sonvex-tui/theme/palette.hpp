#pragma once
// The screen's fifteen colours: the seven theme roles and eight spectrum bar
// colours. A valid colour of theme.json replaces its role's default; a valid
// primary also recomputes the spectrum colours from primary, secondary and
// tertiary.
//
// Thread: any.
#include <array>
#include <optional>
#include <string_view>

#include "sonvex-tui/term/buffer.hpp"

namespace sonvex_core::config {
struct ThemeColors;
}  // namespace sonvex_core::config

namespace sonvex_tui::theme {

using term::Rgb;

struct Palette {
  Rgb primary;
  Rgb secondary;
  Rgb tertiary;
  Rgb surface;
  Rgb surface_variant;
  Rgb on_surface;
  Rgb error;
  std::array<Rgb, 8> spectrum;  // 0 at the bottom, 7 at the top
  bool operator==(const Palette&) const = default;
};

// White space trimmed, every leading "#" dropped, then exactly six hex digits.
[[nodiscard]] std::optional<Rgb> parse_hex(std::string_view text);

// WCAG contrast ratio of two colours, 1 to 21.
[[nodiscard]] double contrast_ratio(Rgb a, Rgb b);
// The panel borders' colour: surfaceVariant, lifted towards onSurface just as
// far as it takes to stand out on a black terminal (contrast 3:1), since
// surfaceVariant is a background shade and nearly vanishes there.
[[nodiscard]] Rgb border_colour(const Palette& palette);

[[nodiscard]] Palette default_palette();
// The defaults with the file's valid colours over them.
[[nodiscard]] Palette build_palette(const sonvex_core::config::ThemeColors& colors);
// build_palette of theme.json in the configuration directory.
[[nodiscard]] Palette load_palette();

}  // namespace sonvex_tui::theme
