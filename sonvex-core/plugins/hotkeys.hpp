#pragma once
// Plugin hotkeys: every registration gets a number of its own (1, 2, 3 … across all
// plugins, also for refused ones), the front end watches the shortcut, and each time
// it fires the plugin receives a message from "host" with the topic "hotkey:{n}" and
// the payload {"shortcut":"…"}. Registrations are never withdrawn; a disabled
// plugin's messages find no instance and are dropped.
//
// Thread: any; the callback runs on the front end's hotkey thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sonvex-core/plugins/frontend_services.hpp"
#include "sonvex-plugin/message_bus.hpp"
#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_core::plugins {

struct HotkeyRegistrar {
  std::shared_ptr<FrontendServices> services;
  std::shared_ptr<sonvex_plugin::MessageBus> bus;
  std::atomic<std::uint64_t> next_id{1};
};

namespace hotkeys {

// The id, or Runtime with the front end's refusal text (the id stays used).
[[nodiscard]] std::expected<std::uint64_t, sonvex_plugin::PluginError> register_hotkey(
    HotkeyRegistrar& registrar, std::string_view plugin_id, std::string_view shortcut);

// Publishes one hotkey message; what the callback handed to the front end does.
void deliver_hotkey(const sonvex_plugin::MessageBus& bus, const std::string& plugin_id,
                    std::uint64_t id, const std::string& payload);

}  // namespace hotkeys
}  // namespace sonvex_core::plugins
