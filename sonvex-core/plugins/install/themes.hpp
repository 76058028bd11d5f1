#pragma once
// Installed themes: one folder per theme id in the themes folder the desktop
// program passes in, holding the front end's manifest text as sent
// (`manifest.json`) and its style sheet (`theme.css`, 1 byte to 2 MiB). Every
// operation checks the id before touching the disk, so an id never carries a
// separator, a dot or a colon. Nothing is cached or logged; errors are the
// commands' rejection texts.
//
// Thread: any; plain blocking file operations without locks.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_core::plugins::install {

inline constexpr std::size_t kMaxThemeIdLength = 96;
inline constexpr std::size_t kMaxThemeCssBytes = 2 * 1024 * 1024;

struct InstalledTheme {
  std::string css;
  bool controls_theme_color = true;
  bool operator==(const InstalledTheme&) const = default;
};

// {"css":…,"controlsThemeColor":…}
[[nodiscard]] std::string to_json(const InstalledTheme& theme);

// 1 to 96 of A-Z, a-z, 0-9, "-" and "_": else "invalid theme id".
[[nodiscard]] std::expected<void, std::string> theme_id_valid(std::string_view id);

// Writes both files in place, the manifest first, replacing an installed theme.
[[nodiscard]] std::expected<void, std::string> install_theme(
    const std::filesystem::path& themes_dir, std::string_view id, std::string_view manifest_json,
    std::string_view css);

// The ids of real folders (not links) with a valid name and both files, ascending
// by bytes; empty when the folder is missing.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_installed_themes(
    const std::filesystem::path& themes_dir);

[[nodiscard]] std::expected<InstalledTheme, std::string> installed_theme(
    const std::filesystem::path& themes_dir, std::string_view id);

// A missing theme is no failure.
[[nodiscard]] std::expected<void, std::string> remove_installed_theme(
    const std::filesystem::path& themes_dir, std::string_view id);

}  // namespace sonvex_core::plugins::install
