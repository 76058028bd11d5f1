/*
 * Builds the text that tells a console user where the phone is heard and how the phone connects.
 * The address list comes from the bind address resolved for the mode, split into single entries,
 * and the caller passes it on to the function that formats the connection lines. Nothing is kept
 * between calls.
 */
#include "sonvex-core/terminal/reach.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

#include "sonvex-core/discovery/service_record.hpp"
#include "sonvex-core/server/service.hpp"

namespace sonvex_core::terminal {

std::string playing_into_line(const std::optional<session::OpenedOutput>& opened,
                              const std::optional<std::string>& requested) {
  // Must come first, since the branches below dereference opened. A requested name is not
  // mentioned here.
  if (!opened) {
    return "Playing into: no output device yet; retrying in the background (see the log)\n";
  }
  if (opened->is_virtual_mic) return fmt::format("Playing into: {}\n", opened->name);
  // A name that matched nothing is a typo far more often than a missing device.
  if (requested) {
    return fmt::format(
        "Playing into: {} - no output device is named '{}', so the phone is heard on this "
        "device (`sonvex-cli devices` lists the names)\n",
        opened->name, *requested);
  }
  return fmt::format(
      "Playing into: {} - no virtual microphone found, so the phone is heard on this device, "
      "not in a microphone (create one with `sonvex-cli mics --install`)\n",
      opened->name);
}

// The announcement is one comma-separated string, cut here in its own order.
std::vector<std::string> phone_addresses(const ServeOptions& options) {
  const auto bind = server::bind_address_for_mode(options.mode, options.bind_address);
  const auto announced =
      discovery::announced_addresses(bind, discovery::LocalAddresses::of_system());
  std::vector<std::string> out;
  std::string_view rest = announced;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    // Empty items are skipped, so "a,,b" yields a and b; an empty string yields no addresses.
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string reach_lines(const ServeOptions& options, const std::vector<std::string>& addresses) {
  if (options.mode == config::ConnectionMode::Usb || addresses.empty()) return {};
  const auto host = [](const std::string& address) {
    // A colon marks an IPv6 literal, which a URL needs in brackets to keep it apart from the port:
    // fe80::1 becomes [fe80::1].
    return address.find(':') == std::string::npos ? address : fmt::format("[{}]", address);
  };
  std::string out;
  if (options.mode == config::ConnectionMode::Web) {
    for (const auto& address : addresses) {
      out += fmt::format("Open on the phone: https://{}:{}\n", host(address), options.port);
    }
    return out;
  }
  // One line holds all addresses, unbracketed because the port stands apart; port 8554 gives
  // 8554/tcp and 8555/udp.
  out = fmt::format("Phones reach this PC at: {} (port {}/tcp, {}/udp)\n",
                    fmt::join(addresses, ", "), options.port, options.port + 1);
  return out;
}

}  // namespace sonvex_core::terminal
