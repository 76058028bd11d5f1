#pragma once
// Installing a plugin from a folder: the folder is copied whole into the plugins
// folder under its manifest's id. A link inside the folder is copied as the file it
// names; one whose target lies outside the folder is skipped with a warning, so that
// importing a folder cannot hand a plugin a copy of some other file of the user's.
//
// Thread: any; blocking file work. Installing holds the id's install lock.
// Log target: sonvex_core::plugins::install.
#include <expected>
#include <filesystem>
#include <string>

namespace sonvex_core::plugins::install {

// The first I/O error's text stops the copy. Hidden files and version-control
// folders are copied like any other.
[[nodiscard]] std::expected<void, std::string> copy_dir(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// Answers the id. "invalid plugin: {}", "plugin {} already installed" (the existing
// path untouched), "copy failed: {}" (the partial copy removed again).
[[nodiscard]] std::expected<std::string, std::string> install_from_dir(
    const std::filesystem::path& source, const std::filesystem::path& plugins_dir);

}  // namespace sonvex_core::plugins::install
