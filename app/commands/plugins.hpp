#pragma once
// The synchronous plugin commands: the list, enabling, configuration, logs, panel
// actions and markup, the plugins folder, archive previews, imports and the
// cancellation of a market download. Each is a thin layer over the plugin host and
// answers the host's texts unchanged.
//
// Thread: the dispatching thread; imports and enabling run plugin code on it.
#include "app/commands/command_call.hpp"

namespace sonvex::commands::plugins {

[[nodiscard]] Answer list_plugins(CommandCall& call);
[[nodiscard]] Answer get_plugin_sync_status(CommandCall& call);
[[nodiscard]] Answer set_plugin_enabled(CommandCall& call);
[[nodiscard]] Answer uninstall_plugin(CommandCall& call);
[[nodiscard]] Answer set_plugin_config(CommandCall& call);
[[nodiscard]] Answer get_plugin_config(CommandCall& call);
[[nodiscard]] Answer get_plugin_logs(CommandCall& call);
[[nodiscard]] Answer plugin_trigger(CommandCall& call);
[[nodiscard]] Answer open_plugins_dir(CommandCall& call);
[[nodiscard]] Answer preview_plugin_zip(CommandCall& call);
[[nodiscard]] Answer cancel_plugin_download(CommandCall& call);
[[nodiscard]] Answer get_plugin_panel(CommandCall& call);
[[nodiscard]] Answer get_plugin_panel_icons(CommandCall& call);

}  // namespace sonvex::commands::plugins
