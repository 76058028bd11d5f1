#pragma once
// Opening a plugin's panel in a window of its own, titled "{name} · {panel label}"
// (the raw panel id when the manifest lists no such panel). The front end's window
// service keeps one window per plugin and focuses it when it is already open.
#include "app/commands/command_call.hpp"
#include "sonvex-core/plugins/plugin_info.hpp"
#include "sonvex-core/runtime/runtime.hpp"

namespace sonvex::commands::plugins {

// The title of a panel's window; the first panel with the id gives its label.
[[nodiscard]] std::string panel_window_title(const sonvex_core::plugins::PluginInfo& plugin,
                                             std::string_view panel_id);

[[nodiscard]] boost::asio::awaitable<Answer> open_plugin_window(CommandCall call);

}  // namespace sonvex::commands::plugins
