#pragma once
// Where the usbmux daemon listens. USBMUXD_SOCKET_ADDRESS ("host:port" or
// "UNIX:/path") wins when set; otherwise the daemon's Unix socket when it
// exists, as Linux daemons serve it, else TCP 127.0.0.1:27015.
//
// Thread: any.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sonvex-core/platform/usbmux/message.hpp"

namespace sonvex_core::platform::usbmux {

struct TcpAddress {
  std::string host;  // a name or an address, resolved when connecting
  std::uint16_t port = 0;
  bool operator==(const TcpAddress&) const = default;
};

struct UnixAddress {
  std::filesystem::path path;
  bool operator==(const UnixAddress&) const = default;
};

using Endpoint = std::variant<TcpAddress, UnixAddress>;

inline constexpr std::string_view kAddressVariable = "USBMUXD_SOCKET_ADDRESS";
inline constexpr std::string_view kDefaultSocketPath = "/var/run/usbmuxd";

// The rule over its inputs: the variable's value (nullopt when unset or not
// UTF-8) and whether the default socket exists. A set variable that does not
// parse is an error rather than a reason to try elsewhere: the user asked for
// that daemon. Error: "invalid socket address".
[[nodiscard]] std::expected<Endpoint, Error> choose_endpoint(
    std::optional<std::string_view> variable, bool default_socket_exists);

// The rule over this process's environment and file system.
[[nodiscard]] std::expected<Endpoint, Error> daemon_endpoint();

// TCP_NODELAY applies to TCP only; a Unix socket refuses it.
[[nodiscard]] bool uses_tcp(const Endpoint& endpoint);

}  // namespace sonvex_core::platform::usbmux
