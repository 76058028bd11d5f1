#pragma once
// How the phone reaches the server, with its text form (the `mode` of server.json
// and of the command line).
#include <expected>
#include <string>
#include <string_view>

namespace sonvex_core::config {

enum class ConnectionMode { Wifi, Usb, Web };

// Exact, case-sensitive: "wifi", "usb" or "web".
[[nodiscard]] std::expected<ConnectionMode, std::string> parse_connection_mode(
    std::string_view text);
[[nodiscard]] std::string_view to_string(ConnectionMode mode);

}  // namespace sonvex_core::config
