#pragma once
// The values a front end lets a user set for the numeric processing settings:
// the desktop program's slider ranges, which every front end refuses beyond.
#include <array>
#include <optional>
#include <string_view>

namespace sonvex_core::config {

struct MemberRange {
  std::string_view key;  // the settings.json member
  double min;
  double max;
  std::string_view unit;  // empty when the value has none
};

inline constexpr std::array<MemberRange, 8> kDspMemberRanges = {{
    {"gain", -50, 50, "dB"},
    {"nsIntensity", 0, 100, "%"},
    {"dereverbLevel", 0, 100, "%"},
    {"agcTarget", 0, 32767, ""},
    {"agcAttack", 1, 100, ""},
    {"agcDecay", 1, 100, ""},
    {"vadThreshold", -100, 0, "dBFS"},
    {"outputBufferMs", 100, 1200, "ms"},
}};

[[nodiscard]] constexpr std::optional<MemberRange> dsp_member_range(std::string_view key) {
  for (const auto& range : kDspMemberRanges)
    if (range.key == key) return range;
  return std::nullopt;
}

}  // namespace sonvex_core::config
