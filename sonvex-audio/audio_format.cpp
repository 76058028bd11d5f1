/*
 * Squares are summed in double and only the root is narrowed: {0.5, -0.5} gives sqrt(0.5 / 2) =
 * 0.5.
 */
#include "sonvex-audio/audio_format.hpp"

#include <cmath>

namespace sonvex_audio {

float rms(std::span<const float> samples) noexcept {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace sonvex_audio
