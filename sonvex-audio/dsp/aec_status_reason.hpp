#pragma once
// Why echo cancellation is unavailable or failed, with its text and byte forms.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvex_audio::dsp {

// Travels as one byte, with kAecReasonNone (255) for "no reason".
enum class AecStatusReason : std::uint8_t {
  InferenceFailed = 0,
  ModelLoadFailed = 1,
  PermissionDenied = 2,
  PipewireUnavailable = 3,
  ReferenceLost = 4,
  UnsupportedOs = 5,
  VirtualSourceMissing = 6,
};
inline constexpr std::uint8_t kAecReasonNone = 255;

// "inference_failed", "model_load_failed", …; "unknown" for none or a value
// outside the enumeration.
[[nodiscard]] std::string_view aec_reason_name(AecStatusReason reason) noexcept;
[[nodiscard]] std::string_view aec_reason_name(std::optional<AecStatusReason> reason) noexcept;
// The inverse of aec_reason_name, exact names only.
[[nodiscard]] std::optional<AecStatusReason> parse_aec_reason(std::string_view name) noexcept;

// Byte form, safe for atomics on the block path.
[[nodiscard]] constexpr std::uint8_t aec_reason_code(
    std::optional<AecStatusReason> reason) noexcept {
  return reason ? static_cast<std::uint8_t>(*reason) : kAecReasonNone;
}
// 255 and any code outside the enumeration give none.
[[nodiscard]] constexpr std::optional<AecStatusReason> aec_reason_from_code(
    std::uint8_t code) noexcept {
  if (code > static_cast<std::uint8_t>(AecStatusReason::VirtualSourceMissing)) return std::nullopt;
  return static_cast<AecStatusReason>(code);
}

}  // namespace sonvex_audio::dsp

template <>
struct fmt::formatter<sonvex_audio::dsp::AecStatusReason> : fmt::formatter<std::string_view> {
  auto format(sonvex_audio::dsp::AecStatusReason reason, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonvex_audio::dsp::aec_reason_name(reason),
                                                    ctx);
  }
};
