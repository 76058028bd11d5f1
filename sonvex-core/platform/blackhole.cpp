/*
 * Returns constants and keeps no state, so no call affects another and restoring succeeds without
 * an earlier switch.
 */
#include "sonvex-core/platform/blackhole.hpp"

namespace sonvex_core::platform::blackhole {

BlackHoleStatus status() { return {}; }

SwitchResult set_as_input() { return {false, "BlackHole is not installed"}; }

SwitchResult restore_input_device() { return {true, "No saved input device to restore"}; }

}  // namespace sonvex_core::platform::blackhole
