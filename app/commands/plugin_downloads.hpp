#pragma once
// The plugin commands that reach the network or rewrite the plugins folder: the
// update check, one plugin's update, the market installation, the preview of a
// published manifest and the import of a folder or archive. Their work runs on the blocking pool,
// so a slow transfer never holds a runtime worker; the services' texts are answered unchanged.
#include "app/commands/command_call.hpp"
#include "sonvex-core/runtime/runtime.hpp"

namespace sonvex::commands::plugins {

[[nodiscard]] boost::asio::awaitable<Answer> check_plugin_updates(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> update_plugin(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> install_plugin_from_url(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> preview_plugin_from_url(CommandCall call);
[[nodiscard]] boost::asio::awaitable<Answer> import_plugin(CommandCall call);

}  // namespace sonvex::commands::plugins
