#pragma once
// What the mDNS announcement needs of the system beyond the adapter list: the
// host name, and the address of the interface that carries the default route,
// which may be an adapter the ranking filters out (a VPN, say).
//
// Thread: any; each call asks the system afresh.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "sonvex-core/discovery/network_interfaces.hpp"

namespace sonvex_core::discovery {

// The machine's host name as the system reports it (gethostname), bytes as they
// are: it need not be UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> physical_host_name();

// The first IPv4 address, in adapter order, of an interface that carries a
// default route (destination 0.0.0.0), trying the routes in table order.
// route_table is the text of the kernel's /proc/net/route; lines it cannot read
// are skipped.
[[nodiscard]] std::optional<ip::address_v4> default_route_ipv4(
    std::string_view route_table, std::span<const AdapterAddress> adapters);
// The same with the kernel's table and a fresh enumeration; none when the table
// cannot be read.
[[nodiscard]] std::optional<ip::address_v4> default_route_ipv4();

// The text of the kernel's IPv4 routing table (/proc/net/route); empty when it
// cannot be read.
[[nodiscard]] std::string system_route_table();

}  // namespace sonvex_core::discovery
