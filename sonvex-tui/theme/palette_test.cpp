/*
 * Pins down the palette's exact results: which colour texts parse, the spectrum computed from a
 * theme, the fallback to defaults and the contrast of the border shade. Themes are built in
 * memory, so no theme file is read. The spectrum tables are exact, so a change in rounding inside
 * the gradient shows up here.
 */
#include "sonvex-tui/theme/palette.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/config/ui_prefs.hpp"

namespace sonvex_tui::theme {
namespace {

// U+3000 shows that trimming covers Unicode white space. In "# 123456" the space comes after the
// mark, where nothing trims it, so seven characters remain and the text is refused.
TEST(Palette, ParseHex) {
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  };
  for (const auto& [text, want] : {
           Case{" ##8D8768 ", Rgb{141, 135, 104}},
           Case{"8d8768", Rgb{141, 135, 104}},
           Case{"\u3000#FF0000\t", Rgb{255, 0, 0}},
           Case{"#12345", std::nullopt},
           Case{"#1234567", std::nullopt},
           Case{"#12345g", std::nullopt},
           Case{"", std::nullopt},
           Case{"# 123456", std::nullopt},
       }) {
    EXPECT_EQ(parse_hex(text), want) << text;
  }
}

TEST(Palette, ValidPrimaryRecomputesTheSpectrum) {
  sonvex_core::config::ThemeColors grey;
  grey.primary = "#000000";
  grey.secondary = "#808080";
  grey.tertiary = "#ffffff";
  const std::array<Rgb, 8> want{{{0, 0, 0},
                                 {45, 45, 45},
                                 {86, 86, 86},
                                 {126, 126, 126},
                                 {162, 162, 162},
                                 {195, 195, 195},
                                 {227, 227, 227},
                                 {255, 255, 255}}};
  EXPECT_EQ(build_palette(grey).spectrum, want);

  sonvex_core::config::ThemeColors only_primary;
  only_primary.primary = "#8d8768";
  // The given primary equals the default one, yet the bars differ from the default table: any
  // valid primary triggers the computation. The last red is tertiary's 155 lifted a quarter
  // towards white: 155 * 0.75 + 63.75 = 180.
  const std::array<Rgb, 8> from_defaults{{{141, 135, 104},
                                          {150, 145, 120},
                                          {159, 154, 135},
                                          {168, 163, 150},
                                          {173, 168, 156},
                                          {175, 168, 156},
                                          {177, 169, 156},
                                          {180, 170, 157}}};
  EXPECT_EQ(build_palette(only_primary).spectrum, from_defaults);
}

TEST(Palette, InvalidOrMissingColoursKeepTheDefaults) {
  EXPECT_EQ(build_palette({}), default_palette());
  sonvex_core::config::ThemeColors no_primary;
  no_primary.primary = "#12345";
  no_primary.secondary = "#010203";
  no_primary.tertiary = "#040506";
  auto palette = build_palette(no_primary);
  EXPECT_EQ(palette.primary, default_palette().primary);
  EXPECT_EQ(palette.secondary, (Rgb{1, 2, 3}));
  // Valid secondary and tertiary colours change their roles but leave the bars alone without a
  // valid primary.
  EXPECT_EQ(palette.spectrum, default_palette().spectrum);
}

TEST(Palette, BordersStandOutOnABlackTerminal) {
  constexpr Rgb kBlack{0, 0, 0};
  const auto defaults = default_palette();
  EXPECT_NEAR(contrast_ratio(defaults.surface_variant, kBlack), 1.43, 0.01);
  // The darker colour comes first here and second above, so the ratio must not depend on argument
  // order.
  EXPECT_NEAR(contrast_ratio(kBlack, Rgb{255, 255, 255}), 21.0, 0.01);
  // The defaults pass at step 6 of 20, with {99, 97, 94} and a ratio of about 3.4.
  const auto border = border_colour(defaults);
  EXPECT_GE(contrast_ratio(border, kBlack), 3.0);
  // Lifted only as far as needed: still darker than the text.
  EXPECT_LT(contrast_ratio(border, kBlack), 3.6);
  EXPECT_LT(border.r, defaults.on_surface.r);
  // A theme whose surfaceVariant is already bright keeps it.
  auto light = defaults;
  light.surface_variant = Rgb{160, 160, 160};
  EXPECT_EQ(border_colour(light), light.surface_variant);
}

}  // namespace
}  // namespace sonvex_tui::theme
