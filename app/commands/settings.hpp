#pragma once
// The settings and preference commands: processing settings, server,
// interface and theme preferences, mute, monitoring, spectrum streaming, the accent
// colour, the sound-server status and the cached plugin updates.
#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.hpp"

namespace sonvex::commands::settings {

[[nodiscard]] Answer get_audio_settings(CommandCall& call);
// The change sounds at once; on the runtime the file follows a few times a second
// (latest_save.hpp). A failed save is logged and puts the live settings back to what
// the file holds.
[[nodiscard]] boost::asio::awaitable<Answer> update_audio_settings(CommandCall call);
[[nodiscard]] Answer get_aec_status(CommandCall& call);
[[nodiscard]] Answer set_monitoring(CommandCall& call);
[[nodiscard]] Answer set_mute_state(CommandCall& call);
[[nodiscard]] Answer set_spectrum_streaming(CommandCall& call);
[[nodiscard]] Answer get_server_prefs(CommandCall& call);
// The preferences' saves run on the runtime too, one at a time, the latest record
// taking a waiting one's place.
[[nodiscard]] boost::asio::awaitable<Answer> save_server_prefs(CommandCall call);
[[nodiscard]] Answer get_app_locale(CommandCall& call);
[[nodiscard]] boost::asio::awaitable<Answer> save_ui_prefs(CommandCall call);
[[nodiscard]] Answer get_theme_colors(CommandCall& call);
[[nodiscard]] boost::asio::awaitable<Answer> save_theme_colors(CommandCall call);
[[nodiscard]] Answer get_system_accent_color(CommandCall& call);
[[nodiscard]] Answer get_cached_plugin_updates(CommandCall& call);

// Writes every save still waiting, on the calling thread: at the program's end,
// after the main loop, so the last change made is on disk.
void finish_saves();

}  // namespace sonvex::commands::settings
