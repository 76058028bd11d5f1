/*
 * Each command calls one core service and turns its result into an answer, passing a service's
 * error text on where there is one. No result is kept here, so every call queries the system
 * again.
 */
#include "app/commands/network.hpp"

#include "app/commands/records.hpp"
#include "sonvex-core/discovery/network_interfaces.hpp"
#include "sonvex-core/platform/adb/adb.hpp"
#include "sonvex-core/platform/firewall.hpp"
#include "sonvex-core/server/streaming_status.hpp"

namespace sonvex::commands::network {

namespace adb = sonvex_core::platform::adb;

Answer get_web_status(CommandCall& call) {
  return answer(app::to_json(sonvex_core::server::web_status(*call.state)));
}

Answer allow_firewall(CommandCall&) {
  return answer_void(sonvex_core::platform::firewall::request_firewall_rules());
}

Answer get_network_info(CommandCall&) {
  app::NetworkInfo info{{}, kNetworkInfoPort};
  // Only the addresses are taken, in the order of the query; get_network_interfaces answers the
  // whole records.
  for (auto& entry : sonvex_core::discovery::query_network_interfaces()) {
    info.ips.push_back(std::move(entry.ip));
  }
  return answer(app::to_json(info));
}

Answer get_network_interfaces(CommandCall&) {
  Json list = Json::array();
  for (const auto& entry : sonvex_core::discovery::query_network_interfaces()) {
    list.push_back(app::to_json(entry));
  }
  return answer(list);
}

Answer list_adb_devices(CommandCall&) {
  auto devices = adb::list_devices();
  // A failed adb run is an error, while a run that finds no phone answers an empty list.
  if (!devices) return std::unexpected(std::move(devices.error()));
  Json list = Json::array();
  for (const auto& d : *devices) list.push_back(app::to_json(d));
  return answer(list);
}

Answer enable_usb_mode(CommandCall& call) {
  // Argument 0 is read as an unsigned 16-bit number. Argument 1 may be absent, and what that means
  // is left to the adb service.
  auto result = adb::enable_usb_mode(call.args.get<std::uint16_t>(0),
                                     call.args.get<std::optional<std::string>>(1));
  if (!result) return std::unexpected(std::move(result.error()));
  return answer(app::to_json(*result));
}

}  // namespace sonvex::commands::network
