#pragma once
// ui.json and theme.json: the front ends' language, theme choice and palette,
// stored as given (no check of codes or colour forms).
#include <expected>
#include <string>
#include <string_view>

#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::config {

inline constexpr std::string_view kUiPrefsFile = "ui.json";
inline constexpr std::string_view kThemeColorsFile = "theme.json";

struct UiPrefs {
  std::string language;     // empty = not chosen
  std::string theme_color;  // empty = not chosen

  [[nodiscard]] Json to_json() const;
  [[nodiscard]] static std::expected<UiPrefs, std::string> from_json(const Json& json);
  bool operator==(const UiPrefs&) const = default;
};

// Seven palette roles; an empty text means the role is not set.
struct ThemeColors {
  std::string primary;
  std::string secondary;
  std::string tertiary;
  std::string surface;
  std::string surface_variant;
  std::string on_surface;
  std::string error;

  [[nodiscard]] Json to_json() const;
  [[nodiscard]] static std::expected<ThemeColors, std::string> from_json(const Json& json);
  bool operator==(const ThemeColors&) const = default;
};

[[nodiscard]] UiPrefs load_ui_prefs();
[[nodiscard]] std::expected<void, std::string> save_ui_prefs(const UiPrefs& prefs);
[[nodiscard]] ThemeColors load_theme_colors();
[[nodiscard]] std::expected<void, std::string> save_theme_colors(const ThemeColors& colors);

}  // namespace sonvex_core::config
