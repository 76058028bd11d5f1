/*
 * Maps echo cancellation reasons to names and back through one table, where a reason's numeric
 * value is its index.
 */
#include "sonvex-audio/dsp/aec_status_reason.hpp"

#include <array>
#include <cstddef>

namespace sonvex_audio::dsp {
namespace {

// The order must follow the enumerators' values; a new reason needs its entry at the matching
// index.
constexpr std::array<std::string_view, 7> kReasonNames = {
    "inference_failed", "model_load_failed", "permission_denied",     "pipewire_unavailable",
    "reference_lost",   "unsupported_os",    "virtual_source_missing"};

}  // namespace

std::string_view aec_reason_name(AecStatusReason reason) noexcept {
  auto code = static_cast<std::size_t>(reason);
  return code < kReasonNames.size() ? kReasonNames[code] : std::string_view("unknown");
}

std::string_view aec_reason_name(std::optional<AecStatusReason> reason) noexcept {
  return reason ? aec_reason_name(*reason) : std::string_view("unknown");
}

// "unknown" is not in the table, so the fallback text parses to no reason.
std::optional<AecStatusReason> parse_aec_reason(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<AecStatusReason>(i);
  }
  return std::nullopt;
}

}  // namespace sonvex_audio::dsp
