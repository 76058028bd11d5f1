#pragma once
// The window and tray commands: the main window shown, hidden and minimised, its
// effects, the tray's texts and state, and the platform-only requests (blur,
// shadow, application menu, dock badge, window layout), which this platform
// answers without doing anything; the settings window and the window drag.
#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.hpp"

namespace sonvex::commands::window {

[[nodiscard]] Answer show_main_window(CommandCall& call);
[[nodiscard]] Answer hide_main_window(CommandCall& call);
[[nodiscard]] Answer minimize_main_window(CommandCall& call);
[[nodiscard]] Answer set_window_effects(CommandCall& call);
[[nodiscard]] Answer set_window_blur(CommandCall& call);
[[nodiscard]] Answer set_window_shadow(CommandCall& call);
[[nodiscard]] Answer set_tray_strings(CommandCall& call);
[[nodiscard]] Answer set_tray_state(CommandCall& call);
[[nodiscard]] Answer set_app_menu(CommandCall& call);
[[nodiscard]] Answer set_dock_badge(CommandCall& call);
[[nodiscard]] Answer apply_macos_window_layout(CommandCall& call);

[[nodiscard]] boost::asio::awaitable<Answer> open_settings_window(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> start_window_drag(CommandCall call);

}  // namespace sonvex::commands::window
