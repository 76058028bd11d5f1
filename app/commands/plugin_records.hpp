#pragma once
// The JSON forms of the plugin list that the plugin commands answer. Unlike the
// other records, absent optional manifest members are left out rather than written
// as null; nested records write their own absent members as null. Number members
// are doubles: write with FloatForm::F64.
//
// Thread: any.
#include <vector>

#include "sonvex-core/config/json_store.hpp"
#include "sonvex-core/plugins/plugin_info.hpp"

namespace sonvex::app {

[[nodiscard]] sonvex_core::config::Json to_json(const sonvex_core::plugins::PluginInfo& info);
[[nodiscard]] sonvex_core::config::Json to_json(
    const std::vector<sonvex_core::plugins::PluginInfo>& infos);

// The list as compact text.
[[nodiscard]] std::string plugin_list_text(
    const std::vector<sonvex_core::plugins::PluginInfo>& infos);

}  // namespace sonvex::app
