#pragma once
// The addresses of this PC that a phone on the local network can reach, ranked
// from the system's adapter list, plus the wider lists that the browser
// transport's certificate and origin check count as this machine's own.
//
// Every operation works on a list of adapter entries; the overloads without one
// enumerate the system afresh (getifaddrs), so tests inject their own list.
// No operation fails: an enumeration that fails gives an empty entry list.
//
// Thread: any; no shared state. The system enumeration blocks briefly.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex_core::discovery {

namespace ip = boost::asio::ip;

// One unicast address of one adapter, in the order the system lists them; an
// adapter with several addresses gives several entries.
struct AdapterAddress {
  std::string name;  // display name, valid UTF-8
  ip::address address;
};

// A ranked address; front ends serialise it as "ip" and "interface_name".
struct NetworkInterface {
  std::string ip;  // dotted IPv4, or canonical IPv6 without a zone index
  std::string interface_name;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// Adapters a phone cannot reach (virtual machine switches, container bridges,
// VPNs and tunnels), matched as lower-case substrings of the lower-cased name.
// The first words are the names Windows gives them, the rest Linux's.
inline constexpr std::array<std::string_view, 22> VIRTUAL_ADAPTER_KEYWORDS = {
    "vmware",  "virtual", "hyper-v",   "veth",  "wsl",     "docker", "tunnel", "teredo",
    "isatap",  "vpn",     "tailscale", "clash", "flclash", "virbr",  "br-",    "vmnet",
    "vboxnet", "lxcbr",   "lxdbr",     "tun",   "wg",      "zt"};

// The system's adapters with their unicast addresses, whatever their state;
// empty when the enumeration fails. Names that are not valid UTF-8 get U+FFFD
// in place of each invalid sequence.
[[nodiscard]] std::vector<AdapterAddress> enumerate_adapters();

// The system's name of an adapter as text: each invalid UTF-8 sequence becomes
// U+FFFD.
[[nodiscard]] std::string adapter_display_name(std::string_view raw);

// True when the adapter name, lower-cased, contains none of the keywords.
[[nodiscard]] bool passes_keyword_filter(std::string_view name,
                                         std::span<const std::string_view> keywords);

// 100 for "192.168.", 80 for "172.16." to "172.31.", 50 for "10.", -10 for
// "198.18.", -20 for "169.254.", else 0: prefixes of the dotted text.
[[nodiscard]] int address_score(std::string_view ipv4);
// 100 for unique local (fc00::/7), 60 for global unicast (2000::/3), else 0.
[[nodiscard]] int ipv6_score(const ip::address_v6& address);

// The reachable IPv4 addresses, best first, then ranked_ipv6_addresses with
// VIRTUAL_ADAPTER_KEYWORDS; never empty: with nothing left it logs why and
// gives the single entry 127.0.0.1 "Local".
[[nodiscard]] std::vector<NetworkInterface> query_network_interfaces(
    std::span<const AdapterAddress> adapters);
[[nodiscard]] std::vector<NetworkInterface> query_network_interfaces();

// IPv6 addresses other than loopback, unspecified, multicast, link-local and
// IPv4-mapped, on adapters that pass the keywords (all when there are none),
// unique local first, then global, each group in text order.
[[nodiscard]] std::vector<std::pair<ip::address_v6, std::string>> ranked_ipv6_addresses(
    std::span<const std::string_view> keywords, std::span<const AdapterAddress> adapters);
[[nodiscard]] std::vector<std::pair<ip::address_v6, std::string>> ranked_ipv6_addresses(
    std::span<const std::string_view> keywords);

// The canonical text of the first ranked IPv6 address.
[[nodiscard]] std::optional<std::string> first_ipv6_address(
    std::span<const std::string_view> keywords, std::span<const AdapterAddress> adapters);
[[nodiscard]] std::optional<std::string> first_ipv6_address(
    std::span<const std::string_view> keywords);

// Every IPv4 address in enumeration order, virtual adapters included, except
// 127.0.0.0/8, 169.254.0.0/16 and 198.18.0.0/15; duplicates stay.
[[nodiscard]] std::vector<ip::address_v4> local_ipv4_addresses(
    std::span<const AdapterAddress> adapters);
[[nodiscard]] std::vector<ip::address_v4> local_ipv4_addresses();

// ranked_ipv6_addresses without keywords, names dropped.
[[nodiscard]] std::vector<ip::address_v6> local_ipv6_addresses(
    std::span<const AdapterAddress> adapters);
[[nodiscard]] std::vector<ip::address_v6> local_ipv6_addresses();

}  // namespace sonvex_core::discovery
