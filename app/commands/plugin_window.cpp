/*
 * Opens a plugin's panel in its own window. The command looks the plugin up in the host's list by
 * id, builds the title from the matched record and hands both ids and the title to the front end's
 * window service, whose result becomes the answer. A failed listing or an unknown plugin id ends
 * the command before the service is called.
 */
#include "app/commands/plugin_window.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/server_state.hpp"

namespace sonvex::commands::plugins {

std::string panel_window_title(const sonvex_core::plugins::PluginInfo& plugin,
                               std::string_view panel_id) {
  // A view suffices: it points into either panel_id or the plugin's panel record, and both outlive
  // the format call below.
  std::string_view label = panel_id;
  if (plugin.ui) {
    const auto& panels = plugin.ui->panels;
    auto it = std::find_if(panels.begin(), panels.end(),
                           [&](const auto& panel) { return panel.id == panel_id; });
    if (it != panels.end()) label = it->label;
  }
  return fmt::format("{} \u00b7 {}", plugin.name, label);
}

boost::asio::awaitable<Answer> open_plugin_window(CommandCall call) {
  const auto& plugin_id = call.args.get<std::string>(0);
  const auto& panel_id = call.args.get<std::string>(1);
  auto& host = call.state->plugins();
  auto listed = host.list();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto it = std::find_if(listed->begin(), listed->end(),
                         [&](const auto& plugin) { return plugin.id == plugin_id; });
  if (it == listed->end()) co_return std::unexpected(fmt::format("unknown plugin {}", plugin_id));
  co_return answer_void(
      host.services()->open_window(plugin_id, panel_id, panel_window_title(*it, panel_id)));
}

}  // namespace sonvex::commands::plugins
