#pragma once
// What fs_write does on disk, inside one plugin's folder. The path's folders are
// opened one by one from the plugin folder (openat, O_NOFOLLOW), so no link of any
// kind is ever written through: a symbolic link on the way or at the end, or a file
// with a second name (a hard link, which could be plugin.json under another name), is
// refused. The folder's files together stay under limits::kMaxPluginFolderBytes.
//
// Refusals are Validation errors displayed as "fs_write refused: {what}: {path}";
// disk failures are StateIo with the system's text, or Runtime "fs_write mkdir: {}".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_core::plugins {

// `host_files` are the files the host reads as the plugin's code, refused like
// plugin.json ("file belongs to the host").
[[nodiscard]] std::expected<void, sonvex_plugin::PluginError> write_plugin_file(
    const std::filesystem::path& dir, std::span<const std::filesystem::path> host_files,
    std::string_view path, std::span<const std::uint8_t> contents);

// The bytes the folder's entries take (each at least limits::kFolderEntryBytes),
// links not followed, `except` not counted.
[[nodiscard]] std::uint64_t plugin_folder_usage(const std::filesystem::path& dir,
                                                const std::filesystem::path& except);

// A Validation error of `operation` as a refusal, "{operation} refused: {text}";
// any other error as it is.
[[nodiscard]] sonvex_plugin::PluginError refused(std::string_view operation,
                                                 sonvex_plugin::PluginError error);

}  // namespace sonvex_core::plugins
