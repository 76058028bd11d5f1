/*
 * Maps a command's name to the function that answers it. The table holds plain and awaiting
 * functions side by side in one variant type, and body_of hands the caller a copy of the matching
 * entry, or a stand-by body that reports the command as not available. Nothing here runs a body:
 * the caller has to look at which alternative it received and call it accordingly.
 */
#include "app/commands/bodies.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "app/commands/about.hpp"
#include "app/commands/app_info.hpp"
#include "app/commands/audio.hpp"
#include "app/commands/log.hpp"
#include "app/commands/mode.hpp"
#include "app/commands/network.hpp"
#include "app/commands/plugin_downloads.hpp"
#include "app/commands/plugin_window.hpp"
#include "app/commands/plugins.hpp"
#include "app/commands/server.hpp"
#include "app/commands/settings.hpp"
#include "app/commands/themes.hpp"
#include "app/commands/window.hpp"

namespace sonvex::commands {
namespace {

// Shares the signature of the plain bodies, so the caller needs no special case for a command
// without one. It takes the name from call.command, which therefore has to point at the command's
// catalogue entry.
Answer unavailable(CommandCall& call) { return not_available(call.command->name); }

// The function's signature picks the variant alternative: one taking CommandCall& and returning
// Answer becomes a PlainBody, one taking CommandCall by value and returning an awaitable becomes
// an AwaitingBody, and anything else does not compile. Changing a body from one form to the other
// thus needs no edit here. The form is separate from the catalogue's RunKind: install_vbcable is
// declared asynchronous there but has a plain body. The opposite pairing would break the rule that
// awaiting bodies run only inside a runtime task.
const std::pair<std::string_view, Body> kBodies[] = {
    {"start_server", server::start_server},
    {"stop_server", server::stop_server},
    {"get_streaming_status", server::get_streaming_status},
    {"get_web_status", network::get_web_status},
    {"exit_app", server::exit_app},
    {"allow_firewall", network::allow_firewall},
    {"get_server_prefs", settings::get_server_prefs},
    {"save_server_prefs", settings::save_server_prefs},
    {"get_network_info", network::get_network_info},
    {"get_network_interfaces", network::get_network_interfaces},
    {"list_adb_devices", network::list_adb_devices},
    {"enable_usb_mode", network::enable_usb_mode},
    {"get_audio_settings", settings::get_audio_settings},
    {"update_audio_settings", settings::update_audio_settings},
    {"get_aec_status", settings::get_aec_status},
    {"set_monitoring", settings::set_monitoring},
    {"set_mute_state", settings::set_mute_state},
    {"set_spectrum_streaming", settings::set_spectrum_streaming},
    {"check_pipewire", audio::check_pipewire},
    {"get_audio_devices", audio::get_audio_devices},
    {"check_vbcable", audio::check_vbcable},
    {"install_vbcable", audio::install_vbcable},
    {"check_steam_audio", audio::check_steam_audio},
    {"install_steam_audio", audio::install_steam_audio},
    {"check_blackhole", audio::check_blackhole},
    {"set_blackhole_as_input", audio::set_blackhole_as_input},
    {"restore_input_device", audio::restore_input_device},
    {"get_cached_plugin_updates", settings::get_cached_plugin_updates},
    {"list_plugins", plugins::list_plugins},
    {"get_plugin_sync_status", plugins::get_plugin_sync_status},
    {"set_plugin_enabled", plugins::set_plugin_enabled},
    {"uninstall_plugin", plugins::uninstall_plugin},
    {"set_plugin_config", plugins::set_plugin_config},
    {"get_plugin_config", plugins::get_plugin_config},
    {"get_plugin_logs", plugins::get_plugin_logs},
    {"plugin_trigger", plugins::plugin_trigger},
    {"open_plugins_dir", plugins::open_plugins_dir},
    {"preview_plugin_zip", plugins::preview_plugin_zip},
    {"import_plugin", plugins::import_plugin},
    {"check_plugin_updates", plugins::check_plugin_updates},
    {"update_plugin", plugins::update_plugin},
    {"preview_plugin_from_url", plugins::preview_plugin_from_url},
    {"install_plugin_from_url", plugins::install_plugin_from_url},
    {"cancel_plugin_download", plugins::cancel_plugin_download},
    {"get_plugin_panel", plugins::get_plugin_panel},
    {"get_plugin_panel_icons", plugins::get_plugin_panel_icons},
    {"open_plugin_window", plugins::open_plugin_window},
    {"get_system_accent_color", settings::get_system_accent_color},
    {"get_app_locale", settings::get_app_locale},
    {"save_ui_prefs", settings::save_ui_prefs},
    {"get_theme_colors", settings::get_theme_colors},
    {"save_theme_colors", settings::save_theme_colors},
    {"get_mode_status", mode::get_mode_status},
    {"switch_to_cli", mode::switch_to_cli},
    {"switch_to_tui", mode::switch_to_tui},
    {"release_gui_lock", mode::release_gui_lock},
    {"check_app_update", about::check_app_update},
    {"get_sponsors", about::get_sponsors},
    {"get_app_version", app_info::get_app_version},
    {"take_onboarding_reset", app_info::take_onboarding_reset},
    {"get_log_path", log::get_log_path},
    {"get_log_content", log::get_log_content},
    {"open_log_dir", log::open_log_dir},
    {"export_log", log::export_log},
    {"list_installed_themes", themes::list_installed_themes},
    {"install_theme", themes::install_theme},
    {"get_installed_theme", themes::get_installed_theme},
    {"remove_installed_theme", themes::remove_installed_theme},
    {"show_main_window", window::show_main_window},
    {"hide_main_window", window::hide_main_window},
    {"minimize_main_window", window::minimize_main_window},
    {"open_settings_window", window::open_settings_window},
    {"start_window_drag", window::start_window_drag},
    {"set_window_blur", window::set_window_blur},
    {"set_window_shadow", window::set_window_shadow},
    {"set_window_effects", window::set_window_effects},
    {"set_tray_strings", window::set_tray_strings},
    {"set_tray_state", window::set_tray_state},
    {"set_app_menu", window::set_app_menu},
    {"set_dock_badge", window::set_dock_badge},
    {"apply_macos_window_layout", window::apply_macos_window_layout},
};

}  // namespace

// Scans the table from the top and compares names byte for byte, so with two rows of the same name
// the first would win. The order of the rows has no other effect and need not follow the
// catalogue.
Body body_of(std::string_view name) {
  auto it = std::find_if(std::begin(kBodies), std::end(kBodies),
                         [&](const auto& entry) { return entry.first == name; });
  // A name mistyped in the table does not fail to compile; its command simply ends up here. At
  // present each catalogue name has a row, so this serves a command that is declared before its
  // body is written.
  if (it == std::end(kBodies)) return PlainBody{unavailable};
  return it->second;
}

}  // namespace sonvex::commands
