#pragma once
// The "Amplifier" stage: a fixed gain in dB, not clamped (the soft clip bounds the
// chain's output).
#include <span>

namespace sonvex_audio::dsp {

// The stage runs only when |gain_db| exceeds 0.01 dB.
[[nodiscard]] bool amplifier_active(float gain_db) noexcept;
// 10^(gain_db / 20), in f32.
[[nodiscard]] float amplifier_factor(float gain_db) noexcept;

// Real-time: in place, no allocation.
void amplify(std::span<float> samples, float factor) noexcept;

}  // namespace sonvex_audio::dsp
