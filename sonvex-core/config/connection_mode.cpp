/*
 * Converts between connection modes and their text; parsing compares against to_string, so the
 * spellings live in one switch, and a new mode must also join the parser's list.
 */
#include "sonvex-core/config/connection_mode.hpp"

#include <fmt/format.h>

namespace sonvex_core::config {

std::expected<ConnectionMode, std::string> parse_connection_mode(std::string_view text) {
  for (auto mode : {ConnectionMode::Wifi, ConnectionMode::Usb, ConnectionMode::Web}) {
    if (text == to_string(mode)) return mode;
  }
  return std::unexpected(fmt::format("invalid mode '{}' (expected wifi, usb or web)", text));
}

std::string_view to_string(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::Wifi:
      return "wifi";
    case ConnectionMode::Usb:
      return "usb";
    case ConnectionMode::Web:
      return "web";
  }
  // Reached for a value cast from outside the enumeration.
  return "wifi";
}

}  // namespace sonvex_core::config
