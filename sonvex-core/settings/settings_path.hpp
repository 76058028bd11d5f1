#pragma once
// Where the processing settings live.
#include <filesystem>

namespace sonvex_core::settings {

// config_dir() / "settings.json", worked out afresh; nothing is created or read
// and the file need not exist.
[[nodiscard]] std::filesystem::path settings_path();

}  // namespace sonvex_core::settings
