/*
 * Delegates to the configuration module's path builder and file-name constant, so neither is
 * spelled out here.
 */
#include "sonvex-core/settings/settings_path.hpp"

#include "sonvex-core/config/dsp_settings.hpp"
#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::settings {

std::filesystem::path settings_path() { return config::config_file(config::kDspSettingsFile); }

}  // namespace sonvex_core::settings
