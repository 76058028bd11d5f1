/*
 * Passes small samples through and bends larger ones smoothly towards full scale.
 */
#include "sonvex-audio/dsp/soft_clip.hpp"

#include <cmath>

namespace sonvex_audio::dsp {
namespace {

constexpr float kKnee = 0.95f;
constexpr float kCeiling = 2.0f;

}  // namespace

float soft_clip(float x) noexcept {
  float magnitude = std::fabs(x);
  if (!(magnitude > kKnee)) return x;  // also NaN
  float sign = std::signbit(x) ? -1.0f : 1.0f;
  if (magnitude > kCeiling) return sign;
  float t = (magnitude - kKnee) / (kCeiling - kKnee);
  // For 1.5, t = 0.55 / 1.05 = 0.5238 and the smoothstep is 0.5357, giving 0.97678. The factor
  // 0.05 is 1 - kKnee, so the two must change together.
  return sign * (kKnee + 0.05f * (t * t) * (3.0f - 2.0f * t));
}

void soft_clip(std::span<float> samples) noexcept {
  for (float& x : samples) x = soft_clip(x);
}

}  // namespace sonvex_audio::dsp
