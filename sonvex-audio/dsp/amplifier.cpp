/*
 * Turns a gain in dB into a linear factor and multiplies samples by it; 6 dB gives 10^0.3, about
 * 1.995.
 */
#include "sonvex-audio/dsp/amplifier.hpp"

#include <cmath>

namespace sonvex_audio::dsp {

bool amplifier_active(float gain_db) noexcept { return std::fabs(gain_db) > 0.01f; }

float amplifier_factor(float gain_db) noexcept { return std::pow(10.0f, gain_db / 20.0f); }

void amplify(std::span<float> samples, float factor) noexcept {
  for (float& x : samples) x *= factor;
}

}  // namespace sonvex_audio::dsp
