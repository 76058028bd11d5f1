#include "sonvex-core/plugins/timer.hpp"

#include <chrono>
#include <thread>

#include "sonvex-audio/json_instances.hpp"

namespace sonvex_core::plugins {

sonvex_protocol::Bytes timer_payload(std::uint64_t id, std::string_view text, bool repeat) {
  // nlohmann::json keeps object members sorted by key, which is the byte order wanted.
  nlohmann::json object;
  object["payload"] = std::string(text);
  object[repeat ? "interval" : "timer"] = id;
  const std::string dumped = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return sonvex_protocol::Bytes(dumped.begin(), dumped.end());
}

void PluginTimer::run(PluginTimer timer) {
  const auto wait = std::chrono::milliseconds(timer.interval_ms == 0 ? 1 : timer.interval_ms);
  do {
    std::this_thread::sleep_for(wait);
    if (timer.cancelled->load(std::memory_order_acquire)) return;
    timer.bus->publish(
        sonvex_plugin::BusMessage::make("host", timer.plugin_id, timer.topic, timer.payload));
  } while (timer.repeat);
}

}  // namespace sonvex_core::plugins
