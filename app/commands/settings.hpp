#pragma once
// The synchronous settings and preference commands: processing settings, server,
// interface and theme preferences, mute, monitoring, spectrum streaming, the accent
// colour, the sound-server status and the cached plugin updates.
#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.hpp"

namespace sonvex::commands::settings {

[[nodiscard]] Answer get_audio_settings(CommandCall& call);
// On the runtime: saves coalesce (latest_save.hpp); a failed one is logged and
// changes neither the file nor the live settings.
[[nodiscard]] boost::asio::awaitable<Answer> update_audio_settings(CommandCall call);
[[nodiscard]] Answer get_aec_status(CommandCall& call);
[[nodiscard]] Answer set_monitoring(CommandCall& call);
[[nodiscard]] Answer set_mute_state(CommandCall& call);
[[nodiscard]] Answer set_spectrum_streaming(CommandCall& call);
[[nodiscard]] Answer get_server_prefs(CommandCall& call);
[[nodiscard]] Answer save_server_prefs(CommandCall& call);
[[nodiscard]] Answer get_app_locale(CommandCall& call);
[[nodiscard]] Answer save_ui_prefs(CommandCall& call);
[[nodiscard]] Answer get_theme_colors(CommandCall& call);
[[nodiscard]] Answer save_theme_colors(CommandCall& call);
[[nodiscard]] Answer get_system_accent_color(CommandCall& call);
[[nodiscard]] Answer get_cached_plugin_updates(CommandCall& call);

}  // namespace sonvex::commands::settings
