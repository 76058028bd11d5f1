/*
 * Builds the command table at compile time and looks names up in it. The sync and async helpers
 * fix where a command runs and pass the rest to spec, which packs the argument list into the
 * fixed-size entry. catalogue() exposes the whole table and find_command a single entry; both
 * refer to the same constant storage, so their results stay valid for the whole run and need no
 * locking.
 */
#include "app/commands/catalogue.hpp"

#include <algorithm>
#include <initializer_list>

namespace sonvex::app {
namespace {

using K = ArgKind;

// Copies the arguments into the entry because an initializer_list only refers to a temporary
// array. For enable_usb_mode, slots 0 and 1 are filled and arg_count is 2; the other five slots
// keep an empty key and are hidden by arguments(), which stops at arg_count.
constexpr CommandSpec spec(std::string_view name, RunKind run, bool state,
                           std::initializer_list<ArgSpec> args = {}) {
  // The initializers are matched by position, so they must follow the member order of CommandSpec.
  CommandSpec s{name, run, state, {}, args.size()};
  std::size_t i = 0;
  // There is no explicit bound check. The table is constexpr, so an eighth argument would index
  // past kMaxArgs during constant evaluation and stop the build.
  for (const auto& a : args) s.args[i++] = a;
  return s;
}
constexpr CommandSpec sync(std::string_view name, bool state,
                           std::initializer_list<ArgSpec> args = {}) {
  return spec(name, RunKind::Sync, state, args);
}
constexpr CommandSpec async(std::string_view name, bool state,
                            std::initializer_list<ArgSpec> args = {}) {
  return spec(name, RunKind::Async, state, args);
}

// Names for the bare flag, so that a row shows whether the command needs the server state.
constexpr bool kState = true;
constexpr bool kNoState = false;

// The array's size is deduced from the rows. A new row needs a unique name of 8 to 25 bytes and a
// matching entry in the body table, and the totals in the catalogue test must be raised. The order
// of a row's arguments is a contract, since values are fetched by position: for start_server, port
// is 0, mode 1, bindAddress 2 and outputDevice 3. It also decides which bad argument is reported
// first. save_theme_colors already uses all seven slots.
constexpr std::array kCatalogue = {
    // Server, connection and network.
    async("start_server", kState,
          {{"port", K::U16},
           {"mode", K::Text},
           {"bindAddress", K::TextOrNull},
           {"outputDevice", K::TextOrNull}}),
    async("stop_server", kState),
    async("get_streaming_status", kState),
    async("get_web_status", kState),
    async("exit_app", kState),
    async("allow_firewall", kNoState),
    sync("get_server_prefs", kNoState),
    async("save_server_prefs", kNoState, {{"prefs", K::ServerPrefs}}),
    sync("get_network_info", kNoState),
    sync("get_network_interfaces", kNoState),
    sync("list_adb_devices", kNoState),
    sync("enable_usb_mode", kNoState, {{"port", K::U16}, {"deviceSerial", K::TextOrNull}}),
    // Audio, processing and devices.
    sync("get_audio_settings", kState),
    async("update_audio_settings", kState, {{"settings", K::AudioDspSettings}}),
    sync("get_aec_status", kState),
    sync("set_monitoring", kState, {{"enabled", K::Bool}}),
    sync("set_mute_state", kState, {{"isMuted", K::Bool}}),
    sync("set_spectrum_streaming", kState, {{"enabled", K::Bool}}),
    sync("check_pipewire", kNoState),
    async("get_audio_devices", kNoState),
    async("check_vbcable", kNoState),
    async("install_vbcable", kNoState),
    async("check_steam_audio", kNoState),
    async("install_steam_audio", kNoState),
    async("check_blackhole", kNoState),
    async("set_blackhole_as_input", kNoState),
    async("restore_input_device", kNoState),
    // Plugins.
    sync("list_plugins", kState),
    sync("get_plugin_sync_status", kState),
    sync("set_plugin_enabled", kState, {{"id", K::Text}, {"enabled", K::Bool}}),
    sync("uninstall_plugin", kState, {{"id", K::Text}}),
    sync("set_plugin_config", kState, {{"id", K::Text}, {"key", K::Text}, {"value", K::JsonValue}}),
    sync("get_plugin_config", kState, {{"id", K::Text}}),
    sync("get_plugin_logs", kState, {{"id", K::Text}}),
    sync("plugin_trigger", kState,
         {{"pluginId", K::Text}, {"action", K::Text}, {"payload", K::TextOrNull}}),
    sync("open_plugins_dir", kState),
    sync("preview_plugin_zip", kNoState, {{"zipPath", K::Text}}),
    async("import_plugin", kState, {{"source", K::Text}}),
    async("check_plugin_updates", kState),
    sync("get_cached_plugin_updates", kState),
    async("update_plugin", kState, {{"id", K::Text}}),
    async("preview_plugin_from_url", kNoState, {{"manifestUrl", K::Text}}),
    async("install_plugin_from_url", kState, {{"id", K::Text}, {"zipUrl", K::Text}}),
    sync("cancel_plugin_download", kNoState, {{"id", K::Text}}),
    sync("get_plugin_panel", kState, {{"pluginId", K::Text}, {"panelId", K::Text}}),
    sync("get_plugin_panel_icons", kState, {{"id", K::Text}}),
    async("open_plugin_window", kState, {{"pluginId", K::Text}, {"panelId", K::Text}}),
    // Windows, tray and application menu.
    sync("show_main_window", kNoState),
    sync("hide_main_window", kNoState),
    sync("minimize_main_window", kNoState),
    async("open_settings_window", kState, {{"title", K::Text}}),
    async("start_window_drag", kNoState),
    sync("set_window_blur", kNoState, {{"regions", K::BlurRectList}}),
    sync("set_window_shadow", kNoState, {{"radius", K::NumberOrNull}}),
    sync("set_window_effects", kNoState, {{"enabled", K::Bool}}),
    sync("get_system_accent_color", kNoState),
    sync("set_tray_strings", kNoState, {{"strings", K::TrayMenuStrings}}),
    sync("set_tray_state", kNoState, {{"state", K::TrayState}}),
    sync("set_app_menu", kNoState, {{"menu", K::MenuNodeList}}),
    sync("set_dock_badge", kNoState, {{"label", K::TextOrNull}}),
    sync("apply_macos_window_layout", kNoState, {{"mode", K::Text}}),
    // About, logs, themes and front-end modes.
    sync("get_app_version", kNoState),
    async("check_app_update", kNoState, {{"cdk", K::TextOrNull}}),
    async("get_sponsors", kNoState),
    sync("take_onboarding_reset", kNoState),
    sync("get_log_path", kNoState),
    sync("get_log_content", kNoState),
    sync("open_log_dir", kNoState),
    sync("export_log", kNoState),
    sync("get_app_locale", kNoState),
    async("save_ui_prefs", kNoState, {{"language", K::Text}, {"themeColor", K::Text}}),
    sync("get_theme_colors", kNoState),
    async("save_theme_colors", kNoState,
          {{"primary", K::Text},
           {"secondary", K::Text},
           {"tertiary", K::Text},
           {"surface", K::Text},
           {"surfaceVariant", K::Text},
           {"onSurface", K::Text},
           {"error", K::Text}}),
    sync("list_installed_themes", kNoState),
    sync("install_theme", kNoState,
         {{"themeId", K::Text}, {"manifestJson", K::Text}, {"css", K::Text}}),
    sync("get_installed_theme", kNoState, {{"themeId", K::Text}}),
    sync("remove_installed_theme", kNoState, {{"themeId", K::Text}}),
    sync("get_mode_status", kNoState),
    async("switch_to_cli", kState),
    async("switch_to_tui", kState),
    sync("release_gui_lock", kNoState),
};

}  // namespace

std::span<const CommandSpec> catalogue() { return kCatalogue; }

// The length check spares the scan for names that cannot match, but it has to be kept in step with
// the table: a command with a 26-byte name would appear in catalogue() and never be found here.
// Passing the check proves nothing by itself, as "start_server " with its trailing blank has 13
// bytes and is turned away by the comparison.
const CommandSpec* find_command(std::string_view name) {
  // The names are 8 to 25 bytes long; anything else cannot match.
  if (name.size() < 8 || name.size() > 25) return nullptr;
  auto it = std::find_if(kCatalogue.begin(), kCatalogue.end(),
                         [&](const CommandSpec& c) { return c.name == name; });
  // Returns the address of the table's own entry, not of a copy, so the caller may keep the
  // pointer but must not free it.
  return it == kCatalogue.end() ? nullptr : &*it;
}

}  // namespace sonvex::app
