/*
 * Spreads a level change over one interleaved block: all channels of a frame share one weight,
 * which moves from frame to frame and reaches its final value on the last.
 */
#include "sonvex-audio/dsp/stage_fade.hpp"

#include <algorithm>

namespace sonvex_audio::dsp {

void crossfade_stage(std::span<float> processed, std::span<const float> dry, std::size_t channels,
                     bool turning_on) noexcept {
  // A channel count of 0 is treated as mono, which keeps the division below defined.
  const std::size_t layout = std::max<std::size_t>(channels, 1);
  const std::size_t frames = std::min(processed.size(), dry.size()) / layout;
  if (frames == 0) return;
  for (std::size_t f = 0; f < frames; ++f) {
    // Exactly 1 at the last frame: the block ends on the stage's own output.
    const float up = static_cast<float>(f + 1) / static_cast<float>(frames);
    // Over 4 frames w is 0.25, 0.5, 0.75, 1 when turning on and 0.75, 0.5, 0.25, 0 when turning
    // off.
    const float w = turning_on ? up : 1.0f - up;
    for (std::size_t c = 0; c < layout; ++c) {
      const std::size_t i = f * layout + c;
      processed[i] = dry[i] + (processed[i] - dry[i]) * w;
    }
  }
}

void ramp_gain(std::span<float> block, std::size_t channels, float from, float to) noexcept {
  const std::size_t layout = std::max<std::size_t>(channels, 1);
  const std::size_t frames = block.size() / layout;
  if (frames == 0) return;
  const float step = (to - from) / static_cast<float>(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // The last frame takes the target itself, since the multiplied step may miss it by rounding.
    // From 1 to 2 over 4 frames the gains are 1.25, 1.5, 1.75 and 2.
    const float g = f + 1 == frames ? to : from + step * static_cast<float>(f + 1);
    for (std::size_t c = 0; c < layout; ++c) block[f * layout + c] *= g;
  }
}

}  // namespace sonvex_audio::dsp
