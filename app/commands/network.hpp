#pragma once
// Network, USB and firewall commands: the PC's addresses, the adb phones and port
// reversal, the web service's status and the firewall request.
#include "app/commands/command_call.hpp"

namespace sonvex::commands::network {

// The fixed port the front end never uses, kept for its record.
inline constexpr std::uint16_t kNetworkInfoPort = 9123;

[[nodiscard]] Answer get_web_status(CommandCall& call);
[[nodiscard]] Answer allow_firewall(CommandCall& call);
[[nodiscard]] Answer get_network_info(CommandCall& call);
[[nodiscard]] Answer get_network_interfaces(CommandCall& call);
// adb runs on the calling thread, each run bounded by the adb runner's deadline.
[[nodiscard]] Answer list_adb_devices(CommandCall& call);
[[nodiscard]] Answer enable_usb_mode(CommandCall& call);

}  // namespace sonvex::commands::network
