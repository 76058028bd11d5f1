#pragma once
// What a console program serves with: the command-line values, each missing one
// taken from server.json.
//
// Thread: any.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sonvex-core/config/connection_mode.hpp"

namespace sonvex_core::config {
struct ServerPrefs;
}  // namespace sonvex_core::config

namespace sonvex_core::terminal {

struct ServeOptions {
  std::optional<std::string> bind_address;   // none: the server chooses
  std::optional<std::string> output_device;  // none: automatic device choice
  std::uint16_t port = 8554;                 // TCP (UDP is port + 1), or HTTPS in web mode
  config::ConnectionMode mode = config::ConnectionMode::Wifi;
  bool operator==(const ServeOptions&) const = default;
};

// The values given on the command line; absent when not given.
struct ServeArgs {
  std::optional<std::uint16_t> port = std::nullopt;
  std::optional<std::string> mode = std::nullopt;
  std::optional<std::string> device = std::nullopt;
  std::optional<std::string> bind = std::nullopt;
};

// The saved output-device preference trimmed; empty, "auto" and "default"
// (exactly, after trimming) mean the automatic choice.
[[nodiscard]] std::optional<std::string> normalize_output_device(std::string_view saved);

// Command-line values win; the rest comes from prefs. Neither the port range nor
// the bind address is checked here (the server start does that). The only
// error is a mode other than "wifi", "usb" or "web", from either source:
// "invalid mode '{}' (expected wifi, usb or web)".
[[nodiscard]] std::expected<ServeOptions, std::string> resolve_serve_options(
    const ServeArgs& args, const config::ServerPrefs& prefs);
// The same with server.json loaded once.
[[nodiscard]] std::expected<ServeOptions, std::string> resolve_serve_options(const ServeArgs& args);

}  // namespace sonvex_core::terminal
