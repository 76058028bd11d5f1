#include "sonvex-audio/dsp/noise_reduction.hpp"

namespace sonvex_audio::dsp {

NoiseReduction::NoiseReduction(std::size_t max_block_samples) { prepare(max_block_samples); }

void NoiseReduction::prepare(std::size_t max_block_samples) {
  std::size_t per_channel = (max_block_samples + 1) / 2;
  if (left_.size() < per_channel) left_.resize(per_channel);
  if (right_.size() < per_channel) right_.resize(per_channel);
}

void NoiseReduction::process(std::span<float> block, std::size_t channels,
                             std::optional<NsEngine> engine, float intensity_percent) {
  if (!engine) return;
  switch (*engine) {
    case NsEngine::Speexdsp:
      run_spectral(block, channels, intensity_percent);
      return;
    case NsEngine::Rnnoise:
    case NsEngine::Silvane:
      // TODO(models): the neural engines replace this pass-through once the
      // inference engine and its embedded models exist.
      return;
  }
}

void NoiseReduction::run_spectral(std::span<float> block, std::size_t channels,
                                  float intensity_percent) {
  if (channels < 2 || block.size() < 2) {
    spectral_.process(block, intensity_percent);
    return;
  }
  // Pairs (2j, 2j + 1) for j below half the block; an odd last sample (never
  // produced by the chain) is left as it is.
  const std::size_t half = block.size() / 2;
  if (left_.size() < half) prepare(block.size());
  std::span<float> left(left_.data(), half);
  std::span<float> right(right_.data(), half);
  for (std::size_t j = 0; j < half; ++j) {
    left[j] = block[2 * j];
    right[j] = block[2 * j + 1];
  }
  spectral_.process(left, intensity_percent);
  spectral_.process(right, intensity_percent);
  for (std::size_t j = 0; j < half; ++j) {
    block[2 * j] = left[j];
    block[2 * j + 1] = right[j];
  }
}

}  // namespace sonvex_audio::dsp
