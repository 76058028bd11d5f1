#pragma once
// The installed-theme commands: the store in the application's data folder
// ("themes"), listed, written, read back and removed through the core's theme
// store, whose answers and error texts pass unchanged.
//
// Thread: the main thread.
#include "app/commands/command_call.hpp"

namespace sonvex::commands::themes {

[[nodiscard]] Answer list_installed_themes(CommandCall& call);
[[nodiscard]] Answer install_theme(CommandCall& call);
[[nodiscard]] Answer get_installed_theme(CommandCall& call);
[[nodiscard]] Answer remove_installed_theme(CommandCall& call);

}  // namespace sonvex::commands::themes
