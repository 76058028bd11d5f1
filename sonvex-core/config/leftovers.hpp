#pragma once
// Temporary files that a killed save left behind ("<name>.json.<pid>.tmp"), and the
// folders a killed plugin install copied into ("<id>.<pid>.installing").
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace sonvex_core::config {

// Removes the temporary save files and install folders in dir whose process no
// longer runs; a live process's may be a save in progress and is left alone. Returns
// how many were removed. Missing or unreadable folders count as none.
std::size_t remove_leftover_temp_files(const std::filesystem::path& dir);

// The name of the folder a plugin install of process pid copies into.
[[nodiscard]] std::string install_staging_name(std::string_view id, long pid);

}  // namespace sonvex_core::config
