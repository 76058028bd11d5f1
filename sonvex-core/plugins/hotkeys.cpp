/*
 * Turns a plugin's hotkey request into a front end registration whose callback publishes a bus
 * message to that plugin. Number, payload and plugin id are fixed at registration and captured, so
 * each press sends the same message.
 */
#include "sonvex-core/plugins/hotkeys.hpp"

#include <fmt/format.h>

#include <functional>

#include "sonvex-audio/json_instances.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex_core::plugins::hotkeys {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins::hotkeys");
  return l;
}

}  // namespace

std::expected<std::uint64_t, sonvex_plugin::PluginError> register_hotkey(
    HotkeyRegistrar& registrar, std::string_view plugin_id, std::string_view shortcut) {
  // Taken before the front end is asked, because the callback needs it; a refusal therefore leaves
  // a gap. Relaxed order is enough, as only uniqueness matters.
  const std::uint64_t id = registrar.next_id.fetch_add(1, std::memory_order_relaxed);
  // With the replace handler, invalid UTF-8 in the shortcut becomes the replacement character
  // instead of making dump throw.
  const std::string payload = nlohmann::json{{"shortcut", std::string(shortcut)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The callback holds the bus, not the host: the front end keeps it for good.
  auto callback = std::make_shared<const std::function<void(std::string_view)>>(
      [bus = registrar.bus, plugin = std::string(plugin_id), id, payload](std::string_view) {
        deliver_hotkey(*bus, plugin, id, payload);
      });
  if (auto ok = registrar.services->register_hotkey(shortcut, std::move(callback)); !ok) {
    return std::unexpected(sonvex_plugin::runtime_error(ok.error()));
  }
  logger()->info("[plugins] {} registered hotkey {}", plugin_id, shortcut);
  return id;
}

void deliver_hotkey(const sonvex_plugin::MessageBus& bus, const std::string& plugin_id,
                    std::uint64_t id, const std::string& payload) {
  // Registration 3 arrives under the topic "hotkey:3".
  bus.publish(sonvex_plugin::BusMessage::make("host", plugin_id, fmt::format("hotkey:{}", id),
                                              {payload.begin(), payload.end()}));
}

}  // namespace sonvex_core::plugins::hotkeys
