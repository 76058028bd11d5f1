#pragma once
// The plugin state file's saver and paths as the host and the development tool use
// them: the configuration store's atomic save (temporary file, fsync, rename; one
// save per path at a time), doubles in their shortest form, and the system's own
// error texts, which the plugin manager wraps in its state-I/O error.
#include <filesystem>

#include "sonvex-plugin/state_file.hpp"

namespace sonvex_core::plugins {

[[nodiscard]] sonvex_plugin::StateSaver plugin_state_saver();
// config_dir()/"plugins" and config_dir()/"plugin-state.json", worked out afresh.
[[nodiscard]] std::filesystem::path plugins_dir();
[[nodiscard]] std::filesystem::path plugin_state_path();

}  // namespace sonvex_core::plugins
