#pragma once
// Temporary files that a killed save left behind ("<name>.json.<pid>.tmp").
#include <cstddef>
#include <filesystem>

namespace sonvex_core::config {

// Removes the temporary save files in dir whose process no longer runs; a live
// process's file may be a save in progress and is left alone. Returns how many
// were removed. Missing or unreadable folders count as none.
std::size_t remove_leftover_temp_files(const std::filesystem::path& dir);

}  // namespace sonvex_core::config
