#pragma once
// The user's own folder for market and update archives:
// $XDG_CACHE_HOME/sonvex/downloads, else ~/.cache/sonvex/downloads, readable only
// by the user. A shared temporary folder would let another local user plant or link
// the name that a download resumes or overwrites; files here are also opened
// without following links.
//
// Thread: any.
#include <expected>
#include <filesystem>
#include <string>

namespace sonvex_core::plugins::install {

// Worked out afresh at each call; creates nothing.
[[nodiscard]] std::filesystem::path downloads_dir();
// Creates the folder with its parents and gives it mode 0700. The system's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_downloads_dir();

}  // namespace sonvex_core::plugins::install
