#pragma once
// What an mDNS announcement of this PC says, worked out from the bind address:
// the instance and host names from the machine's host name, and the addresses a
// phone should use.
//
//   host "Studio PC", bind "0.0.0.0", Wi-Fi 192.168.1.20 and fd00::20:
//   "Sonvex (Studio PC)._sonvex._tcp.local." on host "Studio-PC.local.",
//   addresses "192.168.1.20,fd00::20"
//
// The overloads without a LocalAddresses ask the system afresh.
// Thread: any; no shared state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/discovery/network_interfaces.hpp"

namespace sonvex_core::discovery {

inline constexpr std::string_view AUDIO_SERVICE_TYPE = "_sonvex._tcp.local.";
inline constexpr std::string_view WEB_SERVICE_TYPE = "_sonvex-web._tcp.local.";

// The announced records of one service; TXT is always empty.
struct ServiceRecord {
  std::string service_type;   // "_sonvex._tcp.local."
  std::string instance_name;  // "Sonvex (Studio PC)"
  std::string host_name;      // "Studio-PC.local."
  std::string addresses;      // comma-separated, possibly empty; checked by the announcer
  std::uint16_t port = 0;

  // "{instance}.{type}", the name the announcement is withdrawn by.
  [[nodiscard]] std::string full_name() const;
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// What the address choice may consult.
struct LocalAddresses {
  std::vector<AdapterAddress> adapters;
  std::string route_table;  // the kernel's /proc/net/route text

  // The system's adapters and routing table now.
  [[nodiscard]] static LocalAddresses of_system();
};

// The IPv4 address for the host record: the best ranked IPv4 address other than
// 127/8, else the address of the interface with the default route (which may be
// one the ranking filters out, a VPN say), else none.
[[nodiscard]] std::optional<std::string> mdns_host_ipv4(const LocalAddresses& local);
[[nodiscard]] std::optional<std::string> mdns_host_ipv4();

// The address list for a bind address: "0.0.0.0" announces the host IPv4 (or
// 127.0.0.1) and the best IPv6 address; "::" (bracketed or not) the best IPv6,
// else the host IPv4, else ::1; "" nothing; anything else goes out unchanged,
// one pair of brackets stripped, and the announcer refuses what is no address.
[[nodiscard]] std::string announced_addresses(std::string_view bind_address,
                                              const LocalAddresses& local);

// The host name as announced: "UnknownHost" when the system's bytes are not UTF-8.
[[nodiscard]] std::string host_name_text(std::string_view raw);

// The records for a service of this host on the port.
[[nodiscard]] ServiceRecord describe_service(std::string_view service_type,
                                             std::string_view host_name,
                                             std::string_view bind_address, std::uint16_t port,
                                             const LocalAddresses& local);

}  // namespace sonvex_core::discovery
