#pragma once
// Small file-system services shared by the stores and the installers.
#include <cstdint>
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

// Which version of a file is on disk: a save by rename gives a new inode, a write in
// place a new change time.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// None when the file does not exist or cannot be looked at. One stat, no read.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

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
