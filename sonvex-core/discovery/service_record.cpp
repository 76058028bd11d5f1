/*
 * Turns a host name, bind address and port into the values of an mDNS announcement.
 * describe_service builds the names itself and takes the address list from announced_addresses,
 * which relies on mdns_host_ipv4 for IPv4. Adapters and routes travel together in one
 * LocalAddresses, so a record rests on a single snapshot and a caller can supply fixed tables.
 */
#include "sonvex-core/discovery/service_record.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sonvex-core/discovery/host_address.hpp"
#include "sonvex-core/platform/utf8.hpp"

namespace sonvex_core::discovery {

std::string ServiceRecord::full_name() const {
  return fmt::format("{}.{}", instance_name, service_type);
}

LocalAddresses LocalAddresses::of_system() {
  return LocalAddresses{enumerate_adapters(), system_route_table()};
}

std::optional<std::string> mdns_host_ipv4(const LocalAddresses& local) {
  for (const auto& entry : query_network_interfaces(local.adapters)) {
    boost::system::error_code error;
    const auto address = ip::make_address_v4(entry.ip, error);
    if (!error && address.to_bytes()[0] != 127) return entry.ip;
  }
  if (auto routed = default_route_ipv4(local.route_table, local.adapters)) {
    return routed->to_string();
  }
  return std::nullopt;
}

std::optional<std::string> mdns_host_ipv4() { return mdns_host_ipv4(LocalAddresses::of_system()); }

std::string announced_addresses(std::string_view bind_address, const LocalAddresses& local) {
  if (bind_address == "0.0.0.0") {
    const std::string ipv4 = mdns_host_ipv4(local).value_or("127.0.0.1");
    if (auto ipv6 = first_ipv6_address(VIRTUAL_ADAPTER_KEYWORDS, local.adapters)) {
      return fmt::format("{},{}", ipv4, *ipv6);
    }
    return ipv4;
  }
  if (bind_address.empty()) return {};
  std::string_view text = bind_address;
  // "[fd00::20]" becomes "fd00::20"; a lone "[" has no closing partner and passes through.
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code error;
  const auto v6 = ip::make_address_v6(std::string(text), error);
  // Tests the parsed value, so "0:0::0" counts as "::".
  if (!error && v6.is_unspecified()) {
    if (auto ipv6 = first_ipv6_address(VIRTUAL_ADAPTER_KEYWORDS, local.adapters)) return *ipv6;
    return mdns_host_ipv4(local).value_or("::1");
  }
  return std::string(text);
}

std::string host_name_text(std::string_view raw) {
  if (platform::repair_utf8(raw) != raw) return "UnknownHost";
  return std::string(raw);
}

ServiceRecord describe_service(std::string_view service_type, std::string_view host_name,
                               std::string_view bind_address, std::uint16_t port,
                               const LocalAddresses& local) {
  std::string label(host_name);
  // Only the host label changes; the instance name keeps its spaces.
  std::ranges::replace(label, ' ', '-');
  return ServiceRecord{std::string(service_type), fmt::format("Sonvex ({})", host_name),
                       fmt::format("{}.local.", label), announced_addresses(bind_address, local),
                       port};
}

}  // namespace sonvex_core::discovery
