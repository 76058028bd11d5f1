/*
 * Measures a block's RMS level, moves a smoothed gain one step towards open or closed, and scales
 * the block by the new gain.
 */
#include "sonvex-audio/dsp/vad.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex_audio::dsp {

float block_level_db(std::span<const float> block) noexcept {
  if (block.empty()) return VadGate::kSilenceDb;
  double sum = 0.0;
  for (float x : block) sum += static_cast<double>(x) * x;
  float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(block.size())));
  return rms > 1e-10f ? 20.0f * std::log10(rms) : VadGate::kSilenceDb;
}

void VadGate::process(std::span<float> block, float threshold_db) noexcept {
  float level = block_level_db(block);
  float target = level >= threshold_db ? 1.0f : 0.0f;
  // At gate 1.0 a loud block takes the closing rate, but the distance is 0, so the gate stays put.
  float rate = target > gate_ ? kOpenRate : kCloseRate;
  gate_ = std::clamp(gate_ + (target - gate_) * rate, 0.0f, 1.0f);
  for (float& x : block) x *= gate_;
}

}  // namespace sonvex_audio::dsp
