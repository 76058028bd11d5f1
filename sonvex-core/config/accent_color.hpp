#pragma once
// The desktop's accent colour, so the front end can follow the system colour.
// Read from the registry where there is one; otherwise the fall-back record.
#include <cstdint>
#include <expected>
#include <string>

#include "sonvex-core/platform/registry.hpp"

namespace sonvex_core::config {

struct AccentColor {
  std::string hex;     // "#rrggbb", lower-case
  std::string source;  // "windows-dwm" when read from the system, else "fallback"
  bool supported = false;

  bool operator==(const AccentColor&) const = default;
};

// "#5b7cfa", "fallback", unsupported.
[[nodiscard]] AccentColor fallback_accent_color();

// "#" and the lowest, second and third byte of the value as two lower-case hex
// digits each (the system keeps red in the lowest byte); the top byte is ignored.
[[nodiscard]] std::string accent_hex(std::uint32_t value);

// The colour of a stored "AccentColor" value: a 4-byte DWORD as stored, a 4-byte
// big-endian DWORD with its bytes reversed; anything else (absent, another type,
// another length) gives the fall-back.
[[nodiscard]] AccentColor accent_from_registry(
    const std::expected<platform::RegistryValue, platform::RegistryError>& value);

// Reads the value afresh on every call; never fails.
[[nodiscard]] AccentColor system_accent_color(const platform::Registry& registry);
[[nodiscard]] AccentColor system_accent_color();

}  // namespace sonvex_core::config
