#pragma once
// The live-settings operations, as the plugin host's host functions reach them.
#include "sonvex-core/plugins/control_operations.hpp"

namespace sonvex_core::settings {

[[nodiscard]] plugins::ControlOperations plugin_control_operations();

}  // namespace sonvex_core::settings
