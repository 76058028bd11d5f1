#pragma once
// The start-at-login entry: an XDG autostart desktop file that starts the program
// with "--minimized". The entry counts as enabled when the file exists and does not
// say Hidden=true.
//
// Thread: any; each call reads or writes the file afresh.
#include <expected>
#include <filesystem>
#include <string>

namespace sonvex::shell {

inline constexpr const char* kAutostartFile = "com.quillmar.sonvex.desktop";

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
[[nodiscard]] std::filesystem::path autostart_dir();

// The file's text; the executable is quoted as the desktop-entry rules ask.
[[nodiscard]] std::string autostart_entry(const std::filesystem::path& executable);

[[nodiscard]] bool autostart_enabled(const std::filesystem::path& dir);
[[nodiscard]] std::expected<void, std::string> enable_autostart(
    const std::filesystem::path& dir, const std::filesystem::path& executable);
[[nodiscard]] std::expected<void, std::string> disable_autostart(const std::filesystem::path& dir);

}  // namespace sonvex::shell
