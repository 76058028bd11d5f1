/*
 * Lays the valid colours of a theme over fixed defaults, and derives two things from the roles:
 * the eight spectrum bar colours and a border shade that shows on black. All colour text goes
 * through one parser, and text it refuses leaves the role's default in place. The spectrum mixes
 * three of the roles, so it is computed only once they are settled. Nothing is kept between calls.
 */
#include "sonvex-tui/theme/palette.hpp"

#include <algorithm>
#include <cmath>

#include "sonvex-core/config/text.hpp"
#include "sonvex-core/config/ui_prefs.hpp"

namespace sonvex_tui::theme {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only for literals known to parse: dereferencing the empty optional of a malformed one is
// undefined behaviour.
Rgb must(std::string_view text) { return *parse_hex(text); }

// Clamps before the cast, because converting a float beyond a byte's range is undefined.
std::uint8_t channel(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

std::array<Rgb, 8> gradient(Rgb p, Rgb s, Rgb t) {
  std::array<Rgb, 8> out{};
  for (int i = 0; i < 8; ++i) {
    const float f_t = static_cast<float>(i) / 7.0f;
    auto mix = [&](std::uint8_t pc, std::uint8_t sc, std::uint8_t tc) {
      float c = 0;
      if (f_t < 0.5f) {
        const float u = 2.0f * f_t;
        c = static_cast<float>(sc) * u + static_cast<float>(pc) * (1.0f - u);
      } else {
        const float u = 2.0f * (f_t - 0.5f);
        c = static_cast<float>(tc) * u + static_cast<float>(sc) * (1.0f - u);
      }
      // The mix is rounded before the lift towards white, and results depend on it: between 0 and
      // 128 at i = 1 the mix is 36.57, taken as 37, which lifts to 45; unrounded it would end at
      // 44.
      const float rounded = static_cast<float>(channel(c));
      // The share of white grows from none at the bottom bar to a quarter at the top.
      const float f = f_t / 4.0f;
      return channel(rounded * (1.0f - f) + 255.0f * f);
    };
    out[i] = {mix(p.r, s.r, t.r), mix(p.g, s.g, t.g), mix(p.b, s.b, t.b)};
  }
  return out;
}

}  // namespace

std::optional<Rgb> parse_hex(std::string_view text) {
  text = sonvex_core::config::trim_white_space(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hex_digit(text[i]);
    if (v[i] < 0) return std::nullopt;
  }
  return Rgb{static_cast<std::uint8_t>(v[0] * 16 + v[1]),
             static_cast<std::uint8_t>(v[2] * 16 + v[3]),
             static_cast<std::uint8_t>(v[4] * 16 + v[5])};
}

double contrast_ratio(Rgb a, Rgb b) {
  const auto luminance = [](Rgb c) {
    const auto linear = [](std::uint8_t v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb border_colour(const Palette& palette) {
  constexpr double kVisible = 3.0;
  constexpr Rgb kBlack{0, 0, 0};
  const Rgb from = palette.surface_variant;
  const Rgb to = palette.on_surface;
  for (int step = 0; step <= 20; ++step) {
    const float t = static_cast<float>(step) / 20.0f;
    const auto mix = [t](std::uint8_t a, std::uint8_t b) {
      return channel(static_cast<float>(a) * (1.0f - t) + static_cast<float>(b) * t);
    };
    const Rgb c{mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b)};
    // Against black the ratio is (L + 0.05) / 0.05, so 3 is reached at luminance 0.1. Step 0 tests
    // surface_variant unchanged.
    if (contrast_ratio(c, kBlack) >= kVisible) return c;
  }
  // Reached only when on_surface itself, tried at step 20, falls short.
  return to;
}

// The spectrum is a fixed table, not what gradient gives for these roles.
Palette default_palette() {
  return {must("#8d8768"),
          must("#a09b8f"),
          must("#9b8e7c"),
          must("#1e1d1a"),
          must("#2a2824"),
          must("#e7e6e4"),
          must("#d17a7a"),
          {must("#5f7f76"), must("#6f8f7f"), must("#7f9e88"), must("#8d8768"), must("#a0915f"),
           must("#b39b56"), must("#c4a556"), must("#d4af56")}};
}

Palette build_palette(const sonvex_core::config::ThemeColors& colors) {
  Palette palette = default_palette();
  auto apply = [](Rgb& role, const std::string& text) {
    auto parsed = parse_hex(text);
    if (parsed) role = *parsed;
    return parsed.has_value();
  };
  const bool primary = apply(palette.primary, colors.primary);
  apply(palette.secondary, colors.secondary);
  apply(palette.tertiary, colors.tertiary);
  apply(palette.surface, colors.surface);
  apply(palette.surface_variant, colors.surface_variant);
  apply(palette.on_surface, colors.on_surface);
  apply(palette.error, colors.error);
  // Must follow every apply, so that a missing secondary or tertiary enters the gradient as its
  // default.
  if (primary) palette.spectrum = gradient(palette.primary, palette.secondary, palette.tertiary);
  return palette;
}

Palette load_palette() { return build_palette(sonvex_core::config::load_theme_colors()); }

}  // namespace sonvex_tui::theme
