#pragma once
// What the front end asks about the program at start-up: its version and whether
// the first-run introduction should be shown once more (the marker file
// "onboarding-reset" in the configuration folder, consumed by the first call that
// finds it).
//
// Thread: the main thread.
// Log target: sonvex::commands::about.
#include "app/commands/command_call.hpp"

namespace sonvex::commands::app_info {

[[nodiscard]] Answer get_app_version(CommandCall& call);
// Never fails: a marker that cannot be removed is logged and counts as absent.
[[nodiscard]] Answer take_onboarding_reset(CommandCall& call);

}  // namespace sonvex::commands::app_info
