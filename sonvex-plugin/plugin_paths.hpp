#pragma once
// The files a plugin reaches through fs_read and fs_write, and the panel pages: the
// lexical rule of resolve_plugin_path, then every link on the way resolved, so a
// link inside the folder cannot lead out of it.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_plugin {

// The file's path with links resolved (a missing tail is kept as named).
// Validation errors: those of resolve_plugin_path, "path leaves the plugin folder:
// {}" when the resolved path lies outside the resolved folder or is the folder.
[[nodiscard]] std::expected<std::filesystem::path, PluginError> resolve_plugin_file(
    const std::filesystem::path& dir, std::string_view relative);

// Whether `file` (as resolve_plugin_file gives it) is one the host reads as the
// plugin's rights or code: plugin.json at the top of `dir`, or one of `host_files`.
[[nodiscard]] bool is_host_file(const std::filesystem::path& dir,
                                std::span<const std::filesystem::path> host_files,
                                const std::filesystem::path& file);

}  // namespace sonvex_plugin
