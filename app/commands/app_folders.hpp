#pragma once
// Where the desktop program keeps its own files: a folder named by the
// application identifier in the per-user data folder, with the log in "logs"
// and the installed themes in "themes". The shell and the command harness both
// take their folders from here.
//
// Thread: any; reads the environment.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex::app {

inline constexpr std::string_view kAppIdentifier = "com.quillmar.sonvex";
inline constexpr std::string_view kLogFileName = "sonvex.log";

// $XDG_DATA_HOME/{identifier}, else ~/.local/share/{identifier}.
[[nodiscard]] std::filesystem::path default_data_dir();
// The data folder's "logs".
[[nodiscard]] std::filesystem::path default_log_dir();

// The folder a shell named, or the error text of a shell that names none.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolved_folder(
    const std::optional<std::filesystem::path>& folder);

// A path as text, with whatever is not valid UTF-8 replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace sonvex::app
