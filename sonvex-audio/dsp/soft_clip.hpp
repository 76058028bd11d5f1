#pragma once
// The chain's last step: bounds every sample to [-1, 1] with a smooth knee.
#include <span>

namespace sonvex_audio::dsp {

// Unchanged up to 0.95 in magnitude; between 0.95 and 2.0 a smoothstep from 0.95
// to 1.0 (1.5 gives about 0.97678); beyond 2.0 exactly ±1. The sign follows the
// sign bit; NaN stays NaN.
[[nodiscard]] float soft_clip(float x) noexcept;

// Real-time: in place, no allocation.
void soft_clip(std::span<float> samples) noexcept;

}  // namespace sonvex_audio::dsp
