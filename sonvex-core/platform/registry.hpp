#pragma once
// Read access to the per-user system registry. Only Windows has one; elsewhere
// the system registry reports every key as absent, and callers take their
// fall-backs. Tests hand a fake to the functions that take a Registry.
//
// Thread: any; implementations hold no mutable state.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace sonvex_core::platform {

// Value types as the registry stores them.
inline constexpr std::uint32_t kRegSz = 1;        // UTF-16LE text
inline constexpr std::uint32_t kRegExpandSz = 2;  // UTF-16LE text with %VARIABLES%
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;           // 32-bit, little-endian bytes
inline constexpr std::uint32_t kRegDwordBigEndian = 5;  // 32-bit, big-endian bytes
inline constexpr std::uint32_t kRegQword = 11;

enum class RegistryRoot { CurrentUser, LocalMachine };

// One stored value: its type code and its raw bytes.
struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

enum class RegistryError { KeyNotFound, ValueNotFound, NotText };

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens key_path under root for reading, reads value_name and closes the key.
  [[nodiscard]] virtual std::expected<RegistryValue, RegistryError> read_value(
      RegistryRoot root, std::string_view key_path, std::string_view value_name) const = 0;
  // Opens key_path under root for reading and closes it again: KeyNotFound when
  // it cannot be opened.
  [[nodiscard]] virtual std::expected<void, RegistryError> key_exists(
      RegistryRoot root, std::string_view key_path) const = 0;
};

// A text value (REG_SZ or REG_EXPAND_SZ) as UTF-8, trailing zero characters
// removed; NotText for a value of another type. Unpaired surrogates become U+FFFD.
[[nodiscard]] std::expected<std::string, RegistryError> read_string(const Registry& registry,
                                                                    RegistryRoot root,
                                                                    std::string_view key_path,
                                                                    std::string_view value_name);

// The registry of this system; on Linux every key is absent.
[[nodiscard]] const Registry& system_registry();

}  // namespace sonvex_core::platform

template <>
struct fmt::formatter<sonvex_core::platform::RegistryError> : fmt::formatter<std::string_view> {
  auto format(sonvex_core::platform::RegistryError e, fmt::format_context& ctx) const {
    using sonvex_core::platform::RegistryError;
    std::string_view text = e == RegistryError::KeyNotFound     ? "registry key not found"
                            : e == RegistryError::ValueNotFound ? "registry value not found"
                                                                : "registry value is not text";
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
