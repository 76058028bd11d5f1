#pragma once
// Small file-system services shared by the stores and the installers.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex_core::platform {

// $HOME, else the account's home folder, else ".".
[[nodiscard]] std::filesystem::path home_dir();

// Sonvex's configuration folder: "sonvex" in $APPDATA, else in $XDG_CONFIG_HOME,
// else in ~/.config. Creates nothing.
[[nodiscard]] std::filesystem::path sonvex_config_dir();

// The file's bytes, or none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& path);

// What a failed write reports: the texts below, or only the system's own message, for
// callers whose errors have texts of their own.
enum class WriteErrors { Labelled, Bare };

// Writes "<file>.<pid>.tmp", fsyncs it and renames it over path, creating the parent
// folders; one save at a time per file in this process. Errors "create config dir
// failed: {}" and "write {file name} failed: {}"; after a failure the target is
// unchanged and the temporary file is gone.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes,
    WriteErrors errors = WriteErrors::Labelled);

}  // namespace sonvex_core::platform
