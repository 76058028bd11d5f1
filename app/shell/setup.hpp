#pragma once
// Everything that lives as long as the program, made once on the main thread
// after the main window exists and before the main loop runs: the tray, the event
// sink and plugin services over the shell, the server state with its plugins
// started, the start-up threads (plugin update check after 2 s, output device
// preparation) and the front-end lock. Every failure is logged; set-up never
// stops the start.
//
// Log targets: tray, mode, sonvex::app.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sonvex-core/plugins/plugin_host.hpp"

namespace sonvex::shell {

class GtkShell;

// The number of updates found, or the check's error text.
using PluginUpdateCheck =
    std::function<std::expected<std::size_t, std::string>(sonvex_core::plugins::PluginHost&)>;

void setup(const std::shared_ptr<GtkShell>& shell, PluginUpdateCheck check);

// The start-up check's body: waits delay, checks and logs the outcome.
void startup_plugin_update_check(std::shared_ptr<sonvex_core::plugins::PluginHost> host,
                                 const PluginUpdateCheck& check, std::chrono::milliseconds delay);

}  // namespace sonvex::shell
