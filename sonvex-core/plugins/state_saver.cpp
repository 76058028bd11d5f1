/*
 * Adapts save_json_at to the StateSaver callback with its number form and error style fixed. The
 * callback captures nothing, so it may outlive the code that asked for it.
 */
#include "sonvex-core/plugins/state_saver.hpp"

#include "sonvex-core/config/json_store.hpp"

namespace sonvex_core::plugins {

sonvex_plugin::StateSaver plugin_state_saver() {
  return [](const std::filesystem::path& path, const nlohmann::ordered_json& document) {
    return config::save_json_at(path, document, config::FloatForm::F64, config::SaveErrors::Bare);
  };
}

std::filesystem::path plugins_dir() { return config::config_dir() / "plugins"; }
std::filesystem::path plugin_state_path() { return config::config_dir() / "plugin-state.json"; }

}  // namespace sonvex_core::plugins
