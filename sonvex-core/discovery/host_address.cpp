/*
 * Reads the host name and picks the IPv4 address behind the default route. The routing table is
 * parsed as plain text, apart from reading it, so the parser can be run on any table and adapter
 * list.
 */
#include "sonvex-core/discovery/host_address.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace sonvex_core::discovery {

std::expected<std::string, std::error_code> physical_host_name() {
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname cuts
  // it without a terminator.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::string(buffer);
}

std::optional<ip::address_v4> default_route_ipv4(std::string_view route_table,
                                                 std::span<const AdapterAddress> adapters) {
  std::istringstream lines{std::string(route_table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string interface_name;
    std::string destination;
    // A blank line or one with a single field fails here and is skipped.
    if (!(fields >> interface_name >> destination)) continue;
    // The destination is hexadecimal in the kernel's byte order; 0 reads the same either way.
    if (destination.empty() || destination.find_first_not_of('0') != std::string::npos) continue;
    // Put into the form the adapter list uses, as the kernel's raw bytes might not compare equal.
    // A route whose interface has no IPv4 address falls through to the next route.
    const std::string name = adapter_display_name(interface_name);
    for (const auto& entry : adapters) {
      if (entry.name == name && entry.address.is_v4()) return entry.address.to_v4();
    }
  }
  return std::nullopt;
}

std::string system_route_table() {
  std::ifstream file("/proc/net/route");
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<ip::address_v4> default_route_ipv4() {
  const std::string table = system_route_table();
  if (table.empty()) return std::nullopt;
  return default_route_ipv4(table, enumerate_adapters());
}

}  // namespace sonvex_core::discovery
