/*
 * Turns the Windows accent colour setting into a "#rrggbb" text along with its source and a flag
 * that is true only for a value read from the registry. The lookup passes its result, error
 * included, to the conversion, which answers anything unusable with the fixed fallback colour.
 */
#include "sonvex-core/config/accent_color.hpp"

#include <fmt/format.h>

namespace sonvex_core::config {

AccentColor fallback_accent_color() { return {"#5b7cfa", "fallback", false}; }

// The lowest byte is red and the top byte is dropped: 0xFFD47800 gives "#0078d4".
std::string accent_hex(std::uint32_t value) {
  return fmt::format("#{:02x}{:02x}{:02x}", value & 0xFFu, (value >> 8) & 0xFFu,
                     (value >> 16) & 0xFFu);
}

AccentColor accent_from_registry(
    const std::expected<platform::RegistryValue, platform::RegistryError>& value) {
  // The size check also guards the indexing of b[0] to b[3] below.
  if (!value || value->data.size() != 4) return fallback_accent_color();
  const auto& b = value->data;
  std::uint32_t number = 0;
  if (value->type == platform::kRegDword) {
    // Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not
    // fit a signed int. The bytes 00 78 D4 FF give 0xFFD47800.
    number = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
             std::uint32_t{b[3]} << 24;
  } else if (value->type == platform::kRegDwordBigEndian) {
    number = std::uint32_t{b[3]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[1]} << 16 |
             std::uint32_t{b[0]} << 24;
  } else {
    return fallback_accent_color();
  }
  return {accent_hex(number), "windows-dwm", true};
}

AccentColor system_accent_color(const platform::Registry& registry) {
  return accent_from_registry(registry.read_value(
      platform::RegistryRoot::CurrentUser, "Software\\Microsoft\\Windows\\DWM", "AccentColor"));
}

AccentColor system_accent_color() { return system_accent_color(platform::system_registry()); }

}  // namespace sonvex_core::config
